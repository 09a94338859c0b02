#pragma once

// The strict JSON layer: parsing with positions, typed record reading with
// exact error texts, deep equality and the writers.
#include "ralo_runtime/json/error.hpp"
#include "ralo_runtime/json/node.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/pull.hpp"
#include "ralo_runtime/json/read.hpp"
#include "ralo_runtime/json/utf8.hpp"
#include "ralo_runtime/json/value.hpp"
#include "ralo_runtime/json/write.hpp"
