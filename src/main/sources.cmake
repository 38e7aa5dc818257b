target_sources(nimbra_main PRIVATE main/sequence.cpp)
