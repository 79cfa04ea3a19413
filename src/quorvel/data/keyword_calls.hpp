// Where the keyword-call steps were: they live in runtime/keyword_calls.hpp
// now. Kept while the last module files move their include over; removed
// once none includes it.
#pragma once

#include "runtime/keyword_calls.hpp"

namespace quorvel::data {
namespace keyword_calls = qv::keyword_calls;
}  // namespace quorvel::data
