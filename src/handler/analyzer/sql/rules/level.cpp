/*
 * Lists the four levels in ascending rank and looks one up by its exact word, throwing
 * std::invalid_argument for any other text.
 */
#include "handler/analyzer/sql/rules/level.hpp"

#include <stdexcept>

namespace vxdiag::sql {

const std::array<Level, 4>& Level::all() {
    static const std::array<Level, 4> levels = {OK, NOTICE, WARN, CRITICAL};
    return levels;
}

Level Level::from_string(std::string_view word) {
    for (const Level& l : all())
        if (l.word() == word) return l;
    throw std::invalid_argument("No such level: " + std::string(word));
}

}  // namespace vxdiag::sql
