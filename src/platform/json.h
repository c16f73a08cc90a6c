#pragma once
// The program's JSON: the value, the reader and the writer.

#include "platform/json_reader.h"
#include "platform/json_value.h"
#include "platform/json_writer.h"
