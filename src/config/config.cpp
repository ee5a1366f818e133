// The records are plain data; this file keeps the package a real library target.
#include "config/config.hpp"
