target_sources(nimbra_core PRIVATE main/sequence.cpp)
