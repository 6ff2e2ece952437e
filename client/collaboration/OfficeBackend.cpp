/*
 * Converts the saving choice of a close from number to enum and from enum to text; unknown numbers
 * such as 7 become ask.
 */
#include "client/collaboration/OfficeBackend.h"

namespace velko::collab {

ESaving SavingFromInt(int saving) {
    if (saving == 0) return ESaving::No;
    if (saving == 1) return ESaving::Yes;
    return ESaving::Ask;
}

const char* SavingText(ESaving saving) {
    switch (saving) {
        case ESaving::No: return "no";
        case ESaving::Yes: return "yes";
        case ESaving::Ask: break;
    }
    return "ask";
}

}  // namespace velko::collab
