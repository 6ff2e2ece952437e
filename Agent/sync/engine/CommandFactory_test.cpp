// The registry of command kinds: indices by first registration, re-registration in place, and
// a full registry that refuses more kinds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Agent/sync/engine/Command.h"
#include "Agent/sync/engine/CommandFactory.h"
#include "Agent/sync/engine/UpdateScheduler.h"
#include "Agent/sync/engine/testing/EngineTestSupport.h"

namespace velko::sync {
namespace {

bool Yes(CCommandContext&) { return true; }

TEST(CommandFactory, TheSchedulersKindsHoldTheirIndicesAndARepeatedRegistrationOnlyReplacesThePredicate) {
    testing::CLevelLogger log;
    CUpdateScheduler scheduler;  // registers the 18 kinds (again)
    const char* expected[] = {RENAME_ITEM_REQUEST,   DELETE_FOLDER_REQUEST, DELETE_FILE_REQUEST,  LOCK_FILE_REQUEST,
                              CREATE_FOLDER_REQUEST, UPLOAD_FILE_COMMAND,   CREATE_FOLDER_COMMAND, UNSUBSCRIBE_COMMAND,
                              DELETE_ITEM_COMMAND,   REQUEST_MISSING_ITEM,  RECOVERY_CHECK_COMMAND,
                              RENAME_ITEM_NOTIFICATION, REQUEST_FILE_INFO,  DOWNLOAD_FILE_REQUEST,
                              CONFLICT_RESOLVE_COMMAND, COPY_FILE_REQUEST,  VFS_COPY_FILE_REQUEST, MAP_LOCAL_NAME};
    for (int i = 0; i < 18; ++i) {
        EXPECT_EQ(CCommandFactory::KindAt(i), expected[i]) << i;
        ASSERT_NE(CCommandFactory::Find(expected[i]), nullptr);
        EXPECT_EQ(CCommandFactory::Find(expected[i])->m_Index, i);
    }
    const int32_t count = CCommandFactory::Count();
    EXPECT_GE(count, 18);
    // The same constant again: same index, no growth, the update line, the new predicate.
    log.Clear();
    EXPECT_EQ(CCommandFactory::Register(MAP_LOCAL_NAME, Yes, nullptr), 17);
    EXPECT_EQ(CCommandFactory::Count(), count);
    EXPECT_EQ(CCommandFactory::At(17).m_Predicate, &Yes);
    EXPECT_EQ(log.Count("Update command registration: index=17 kind=MapLocalName", 4), 1u);
    // Another constant with the same text is another kind: kinds are told apart by address.
    static const char copy[] = "MapLocalName";
    EXPECT_EQ(CCommandFactory::Find(copy), nullptr);
    RegisterCMapLocalNameCommand();
    EXPECT_NE(CCommandFactory::At(17).m_Predicate, &Yes);
}

TEST(CommandFactory, AFullRegistryRefusesAFurtherKind) {
    // The scheduler's kinds first, so a later scheduler in this process never needs a new slot.
    CUpdateScheduler scheduler;
    static std::vector<std::string> names;
    names.reserve(CCommandFactory::kMaxCommands + 1);
    testing::CLevelLogger log;
    // A repeated run finds the registry full already.
    int32_t last = CCommandFactory::Count() - 1;
    while (CCommandFactory::Count() < CCommandFactory::kMaxCommands) {
        names.push_back("FillKind" + std::to_string(names.size()));
        last = CCommandFactory::Register(names.back().c_str(), nullptr, nullptr);
        EXPECT_EQ(log.Count("Register command: index=" + std::to_string(last) + " kind=" + names.back(), 4), 1u);
    }
    EXPECT_EQ(last, CCommandFactory::kMaxCommands - 1);
    names.push_back("OneTooMany");
    EXPECT_EQ(CCommandFactory::Register(names.back().c_str(), nullptr, nullptr), -1);
    EXPECT_EQ(CCommandFactory::Find(names.back().c_str()), nullptr);
    EXPECT_EQ(CCommandFactory::Count(), CCommandFactory::kMaxCommands);
}

bool No(CCommandContext&) { return false; }
CCommand* Make(CCommandContext&) { return nullptr; }

TEST(CommandFactory, WhatALibraryAboveOffersIsRegisteredWhicheverComesFirstAndANullPartKeepsTheOneBefore) {
    testing::CLevelLogger log;
    CCommandFactory::Offer(VFS_COPY_FILE_REQUEST, nullptr, Make);
    {
        CUpdateScheduler scheduler;  // registers the kinds with their offers
        EXPECT_EQ(CCommandFactory::At(16).m_Creator, &Make);
        EXPECT_NE(CCommandFactory::At(16).m_Predicate, nullptr);  // "not needed" until offered
        EXPECT_NE(CCommandFactory::At(16).m_Predicate, &Yes);
    }
    // Offered while registered: at once, the creator offered before kept.
    CCommandFactory::Offer(VFS_COPY_FILE_REQUEST, Yes, nullptr);
    EXPECT_EQ(CCommandFactory::At(16).m_Predicate, &Yes);
    EXPECT_EQ(CCommandFactory::At(16).m_Creator, &Make);
    {
        CUpdateScheduler again;
        EXPECT_EQ(CCommandFactory::At(16).m_Predicate, &Yes);
        EXPECT_EQ(CCommandFactory::At(16).m_Creator, &Make);
    }
    // The other tests of this binary find the kind not needed.
    CCommandFactory::Offer(VFS_COPY_FILE_REQUEST, No, nullptr);
    EXPECT_EQ(CCommandFactory::At(16).m_Predicate, &No);
}

TEST(CommandFactory, FileResponseTypeNames) {
    const char* names[] = {"CACHE_RESPONSE", "DOWNLOAD_RESPONSE", "UPLOAD_RESPONSE", "UPLOAD_ABORTED", "COPY_RESPONSE",
                           "<UNKNOWN>"};
    for (int i = 0; i <= 5; ++i) EXPECT_STREQ(EnumString(EFileResponseType(i)), names[i]);
}

}  // namespace
}  // namespace velko::sync
