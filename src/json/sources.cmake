# Boost.JSON's compiled part (library.cpp), the streamed record reader and
# the fetch that feeds it.
target_sources(nimbra_json PRIVATE json/library.cpp json/record.cpp json/fetch.cpp)
