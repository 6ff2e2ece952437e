#pragma once
// A window text: the translation of its key, or the English default.
#include <QString>

#include "client/common/ProgramConfig.h"

namespace velko::statusapp::windows {

inline QString Localized(const char* key, const char* english) {
    return QString::fromStdString(client::LocalizedText(key, english));
}

}  // namespace velko::statusapp::windows
