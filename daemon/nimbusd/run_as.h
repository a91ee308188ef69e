// The switch of the process to its configured run-as user: the cache directory is given to
// the user, then the supplementary groups become the user's, then the primary group, then the
// user id, each step checked; afterwards the process must not be able to become root again.
#pragma once

#include <boost/filesystem/path.hpp>

#include "cf_user.h"

namespace nd {

// Throws boost::system::system_error with the failing call as its context ("initgroups",
// "setgroups", "setgid", "setuid"), the ownership walk's filesystem errors, and
// std::runtime_error when the switched process could still regain root.
void switch_user(cf_user_t& user, const boost::filesystem::path& cache_dir);

}  // namespace nd
