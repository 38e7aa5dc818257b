target_sources(nimbra_text PRIVATE text/ascii.cpp text/shown.cpp text/utf.cpp)
