#include "strings/strings.hpp"
