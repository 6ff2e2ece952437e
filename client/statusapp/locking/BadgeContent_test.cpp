/*
 * Pins down the exact texts, pictures and button states that Face and Notice produce. Two tests
 * walk tables of inputs and expected values, and the third checks what Face takes over from a
 * previous face. Fields without a table column, such as buttonTitle and badgePicture, are checked
 * by single calls after the loop. Since the strings are compared literally, a change of wording in
 * the code needs the same change here.
 */
#include "client/statusapp/locking/BadgeContent.h"

#include <gtest/gtest.h>

namespace velko::statusapp::badge {
namespace {

TEST(BadgeContent, FaceByLockStatusAndState) {
    // The base describes a connected, clean file with lock status 0 and a file id, so each row
    // states only how it differs from that.
    SFaceInputs base;
    base.lockHolder = "Jim Beam";
    base.lockTime = "10:00";
    base.lastModified = "Ann Lee";
    base.lastModifiedTime = "09:00";
    base.hasFileId = true;
    // Works on a copy of base, so one row's change cannot leak into the next. It is called while
    // the table is being built, so base must be filled in before that point.
    auto with = [&](auto change) {
        SFaceInputs in = base;
        change(in);
        return in;
    };
    const struct {
        const char* label;
        SFaceInputs in;
        std::string picture, status, holder, time, button;
        bool enabled;
    } cases[] = {
        {"mine", with([](SFaceInputs& i) { i.lockStatus = 2; }), "locked", "Locked by", "Me", "10:00", "Unlock file", true},
        {"another's", with([](SFaceInputs& i) { i.lockStatus = 1; }), "locked_red", "Locked by", "Jim Beam", "10:00",
         "Force unlock", true},
        {"free", with([](SFaceInputs& i) { i.lockStatus = 0; }), "in-sync", "Last modified by", "Ann Lee", "09:00",
         "Lock for me", true},
        {"free, changed by me", with([](SFaceInputs& i) { i.lastModified.clear(); }), "in-sync", "Last modified by", "Me",
         "09:00", "Lock for me", true},
        {"mine, syncing", with([](SFaceInputs& i) { i.lockStatus = 2; i.agentDirty = true; }), "locked", "Syncing now...",
         "Me", "10:00", "Unlock file", false},
        {"free, dirty with a file id", with([](SFaceInputs& i) { i.agentDirty = true; }), "in-sync", "Last modified by",
         "Ann Lee", "09:00", "Lock for me", true},
        {"free, dirty without file id", with([](SFaceInputs& i) { i.agentDirty = true; i.hasFileId = false; }), "in-sync",
         "Syncing now...", "Ann Lee", "09:00", "Lock for me", false},
        {"read-only", with([](SFaceInputs& i) { i.restrictedAccess = true; }), "read_only", "Last modified by", "Ann Lee",
         "09:00", "Read-only permission", false},
        {"read-only offline stays read-only", with([](SFaceInputs& i) { i.restrictedAccess = true; i.connected = false; }),
         "read_only", "Last modified by", "Ann Lee", "09:00", "Read-only permission", false},
        {"free offline", with([](SFaceInputs& i) { i.connected = false; }), "3006_Offline_checkmark", "Last modified by",
         "Ann Lee", "09:00", "Lock for me", false},
        {"mine offline", with([](SFaceInputs& i) { i.lockStatus = 2; i.connected = false; }), "3007_Offline_lock",
         "Locked by", "Me", "10:00", "Unlock file", false},
    };
    // An empty previous face makes every expected value depend on the inputs alone. The label
    // names the failing row, and EXPECT lets the remaining rows run.
    for (const auto& c : cases) {
        const SFace f = Face(c.in, SFace{});
        EXPECT_EQ(f.picture, c.picture) << c.label;
        EXPECT_EQ(f.statusText, c.status) << c.label;
        EXPECT_EQ(f.holderText, c.holder) << c.label;
        EXPECT_EQ(f.timeText, c.time) << c.label;
        EXPECT_EQ(f.lockButtonTitle, c.button) << c.label;
        EXPECT_EQ(f.lockButtonEnabled, c.enabled) << c.label;
    }
}

TEST(BadgeContent, OtherStatusesKeepTextsAndAnInformationWithButtonKeepsItsPicture) {
    SFace previous;
    previous.picture = "download_new_version";
    previous.statusText = "Locked by";
    SFaceInputs in;
    // Status 3 has no case in the switch of Face, so the status text can only come from the
    // previous face.
    in.lockStatus = 3;
    in.infoWithButtonInUse = true;
    SFace f = Face(in, previous);
    EXPECT_EQ(f.statusText, "Locked by");
    EXPECT_EQ(f.picture, "download_new_version");
    EXPECT_TRUE(f.infoWithButtonEnabled);
    // The same previous face goes in again, not the result of the first call. Its
    // "download_new_version" picture is neither "in-sync" nor "read_only", so going offline turns
    // it into the offline lock.
    in.connected = false;
    f = Face(in, previous);
    EXPECT_FALSE(f.infoWithButtonEnabled);
    EXPECT_EQ(f.picture, "3007_Offline_lock");

    in = SFaceInputs{};
    // Both paths are set at first to show that the conflict version has priority; clearing them
    // one at a time then steps down to the original version and to the collapsed row.
    in.conflictFilePath = "/p/a (conflict).odt";
    in.originalFilePath = "/p/a.odt";
    EXPECT_EQ(Face(in, {}).anotherVersionTitle, "Show Conflict Version");
    in.conflictFilePath.clear();
    EXPECT_EQ(Face(in, {}).anotherVersionTitle, "Show Original Version");
    in.originalFilePath.clear();
    EXPECT_EQ(Face(in, {}).anotherVersionTitle, "");
}

TEST(BadgeContent, NoticeTable) {
    using collab::EBadgeState;
    // brandShortName and darkMenuBar keep their defaults here, and the OfflineState row relies on
    // both: "Quillfen" in its detail and the picture without the "-w" ending.
    SNoticeInputs in;
    in.lockHolder = "Jim Beam";
    in.lastModified = "Ann Lee";
    in.originalFileName = "a.odt";
    in.conflictFileName = "a (conflict).odt";
    // The bold column holds the name that ends the title or detail. The Changed row differs: its
    // title stops at the colon and the name appears in bold only.
    const struct {
        EBadgeState state;
        std::string arg;
        EPopover popover;
        std::string title, detail, picture, bold;
    } cases[] = {
        {EBadgeState::UnlockedConfirmation, "", EPopover::Information, "File unlocked",
         "This file is now unlocked and other users can now edit the file.", "in-sync", ""},
        {EBadgeState::FileRedLocked, "", EPopover::Information, "File locked by Jim Beam",
         "Another user has this file locked. Saving now will result in a conflict file being created with your changes.",
         "holder", "Jim Beam"},
        {EBadgeState::ErrorDuringLock, "1", EPopover::Information, "Unable to lock file",
         "An error occurred during the lock request. Please try again.", "permissionViolation", ""},
        {EBadgeState::ErrorDuringLock, "0", EPopover::Information, "Unable to unlock file",
         "An error occurred during the unlock request. Please try again.", "permissionViolation", ""},
        {EBadgeState::OfflineState, "", EPopover::Information, "You are offline!",
         "Please ensure Quillfen is not paused and that you are connected to the Internet.", "mini-disconnected", ""},
        {EBadgeState::FileDoesNotExist, "/p/gone.odt", EPopover::Information, "File does not exist",
         "File not found: /p/gone.odt", "permissionViolation", "/p/gone.odt"},
        {EBadgeState::FileRenamedTo, "b.odt", EPopover::Information, "File renamed",
         "Your file has been renamed to: b.odt\nPlease open renamed file or save your changes in new file.",
         "permissionViolation", ""},
        {EBadgeState::ShowingNewVersion, "", EPopover::NewVersion, "This is a new version by: Ann Lee", "", "modifier",
         "Ann Lee"},
        {EBadgeState::ShowingConflictVersion, "", EPopover::NewVersion, "This is the conflict version",
         "Conflict version of original file: a.odt", "modifier", "a.odt"},
        {EBadgeState::ShowingOriginalVersion, "", EPopover::NewVersion, "This is the original version",
         "Original version of conflict file: a (conflict).odt", "modifier", "a (conflict).odt"},
        {EBadgeState::Changed, "", EPopover::InformationWithButton, "File changed by:",
         "This file has been changed since you opened it!", "modifier", "Ann Lee"},
        {EBadgeState::FileDeletedFromOutside, "", EPopover::InformationWithButton, "File deleted by Ann Lee",
         "This file has been deleted since you opened it!", "modifier", "Ann Lee"},
    };
    for (const auto& c : cases) {
        const SNotice n = Notice(c.state, c.arg, in);
        // The argument is part of the label because ErrorDuringLock has two rows that differ only
        // in it, "1" for locking and "0" for unlocking.
        const std::string label = std::string(collab::BadgeStateName(c.state)) + " " + c.arg;
        EXPECT_EQ(n.popover, c.popover) << label;
        EXPECT_EQ(n.title, c.title) << label;
        EXPECT_EQ(n.detail, c.detail) << label;
        EXPECT_EQ(n.picture, c.picture) << label;
        EXPECT_EQ(n.boldTail, c.bold) << label;
    }
    EXPECT_EQ(Notice(EBadgeState::Changed, "", in).buttonTitle, "Show Ann's version");
    EXPECT_EQ(Notice(EBadgeState::Changed, "", in).badgePicture, "download_new_version");
    // Without a modifier both notices fall back to this user, yet with different wording: the
    // button says "my" while the title ends in "Me".
    in.lastModified.clear();
    EXPECT_EQ(Notice(EBadgeState::Changed, "", in).buttonTitle, "Show my new version");
    EXPECT_EQ(Notice(EBadgeState::ShowingNewVersion, "", in).title, "This is a new version by: Me");
    // Switched on only after the table has run, since its offline row expects the picture for a
    // light menu bar.
    in.darkMenuBar = true;
    EXPECT_EQ(Notice(EBadgeState::OfflineState, "", in).picture, "mini-disconnected-w");
    EXPECT_EQ(FirstName("Ann Lee"), "Ann");
    EXPECT_EQ(FirstName("Cher"), "Cher");
}

}  // namespace
}  // namespace velko::statusapp::badge
