target_sources(nimbra_text PRIVATE text/ascii.cpp text/utf.cpp)
