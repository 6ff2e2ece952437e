#pragma once
// Passwords the public-link editor suggests for a link: they guard a file anyone with the link
// can reach, so they come from the kernel's random source, long enough not to be guessed
// online. Any thread.
#include <string>

#include "common/base/Result.h"

namespace velko::ui {

inline constexpr char kLinkPasswordAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
inline constexpr size_t kLinkPasswordLength = 12;

// kLinkPasswordLength characters, each drawn uniformly from kLinkPasswordAlphabet with
// getrandom. Fails only when the kernel gives no random bytes (never a weaker fallback).
CResult<std::string> GenerateLinkPassword();

}  // namespace velko::ui
