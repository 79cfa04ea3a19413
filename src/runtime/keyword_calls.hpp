// Passing every parameter of a method on by name: the parameter names of a
// parameter-list text and the keyword dictionary of one call. The data set's
// forwarders, the queue methods that record their arguments and the runs of
// the data set and the test suite that record their inputs share these two
// steps.
#pragma once

#include "prelude.hpp"
#include "runtime/param_list.hpp"

namespace qv::keyword_calls {

// The names of the parameters of `params`, in order, without the first one
// (self). Throws qv::sig::ParseError on a malformed list, as the function
// built from the same text would (a programming error caught at import).
inline std::vector<std::string> parameter_names(const char* params) {
    std::vector<std::string> names;
    bool first = true;
    for (const auto& p : qv::sig::parse(params).params) {
        if (!first) names.push_back(p.name);
        first = false;
    }
    return names;
}

// A new dict of the bound values of `names`, in that order: what the caller
// passed, or else the default.
inline py::dict keywords(qv::Args& a, const std::vector<std::string>& names) {
    py::dict kw;
    for (const auto& n : names) kw[py::str(n)] = a[n];
    return kw;
}

}  // namespace qv::keyword_calls
