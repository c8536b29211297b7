// The JSON library in one include: values, numbers and casts, the text writer and the
// incremental text reader.
#pragma once

#include "VelkIo/json/reader.hpp"
#include "VelkIo/json/value.hpp"
#include "VelkIo/json/writer.hpp"
