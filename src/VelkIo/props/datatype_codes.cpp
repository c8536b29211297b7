#include "VelkIo/props/datatype_codes.hpp"
