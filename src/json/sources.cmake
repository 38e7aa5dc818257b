# Boost.JSON's compiled part (library.cpp) and the streamed record reader;
# the fetch that feeds it from the network is http/fetch_json.cpp.
target_sources(nimbra_json PRIVATE json/library.cpp json/record.cpp)
