// Boost.JSON's compiled part, built into the program once.
#include <boost/json/src.hpp>
