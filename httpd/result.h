#pragma once

#include <boost/outcome/basic_result.hpp>
#include <boost/outcome/policy/terminate.hpp>

namespace zorvik::httpd {

namespace outcome = BOOST_OUTCOME_V2_NAMESPACE;

// How every function of the server that can fail says so: it returns a
// Result, either what it made or why it could not (an errno for a system
// call, the status to refuse a request with, the way a read went wrong),
// never an out-parameter or a sentinel value. Reading the side that is not
// there ends the program instead of reading garbage.
template <typename Value, typename Failure>
using Result = outcome::basic_result<Value, Failure, outcome::policy::terminate>;

using outcome::failure;
using outcome::success;

} // namespace zorvik::httpd
