// The header every module file includes first (precompiled): pybind11 with
// its numpy and standard-library casters, and the embedding runtime.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/pyops.hpp"
#include "runtime/runtime.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
