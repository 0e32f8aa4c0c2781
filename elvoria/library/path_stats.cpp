/*
 * Counts the track rows stored under one exact path, one per piece, and sums their durations; an
 * unknown path gives zeros.
 */
#include "elvoria/library/library.hpp"

namespace elvoria::library {

std::pair<std::int64_t, double> Library::path_stats(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto st =
        db_->prepare("SELECT COUNT(*), COALESCE(SUM(duration), 0) FROM tracks WHERE path = ?");
    st.bind(1, path);
    st.step();
    return {st.get_int(0), st.get_double(1)};
}

}  // namespace elvoria::library
