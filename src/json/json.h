#pragma once
// The program's JSON: the value, the reader and the writer.

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
