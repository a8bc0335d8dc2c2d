#pragma once
// Console colour names of styled output printed outside the full-screen
// application (listings of skills, agents and threads, messages before and
// after a session). Widgets of the application take theme colours instead.
namespace vxdiag::agent::theme {

inline constexpr const char* PRIMARY = "blue";
inline constexpr const char* PRIMARY_DEV = "bright_red";  // banner of a development install
inline constexpr const char* WARNING = "yellow";
inline constexpr const char* MUTED = "bright_black";
// Directory listings.
inline constexpr const char* SOURCE_FILE = "blue";
inline constexpr const char* CONFIG_FILE = "yellow";
inline constexpr const char* DIRECTORY = "green";

}  // namespace vxdiag::agent::theme
