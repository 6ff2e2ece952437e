/*
 * Builds a small home, a volume folder and links leading in and out of them, then asks for the
 * refusal text of many paths. Places are passed in explicitly, so the results do not depend on the
 * account running the tests. Most paths end in folders that do not exist, as the check must work
 * before anything is created.
 */
#include "common/os/UserPlaces.h"

#include <gtest/gtest.h>

#include "tests/support/TempFolder.h"

namespace velko {
namespace {

using velko::testing::CTempFolder;

TEST(UserPlaces, OnlyTheHomeAndTheUsersVolumesAreUserPlacesNeverSystemFoldersNorLinksIntoThem) {
    CTempFolder t;
    const std::string home = t.MakeFolder("home");
    t.Link("home-alias", home);  // the home as $HOME spells it, a link as "/home" -> "/var/home"
    t.MakeFolder("home/real");
    t.Link("home/inside", home + "/real");
    t.Link("home/to-etc", "/etc");
    t.Link("home/to-shm", "/dev/shm");
    t.Link("home/to-outside", t.MakeFolder("elsewhere"));
    // The link itself exists, so lstat succeeds and the walk up stops there; realpath then fails
    // on the absent target.
    t.Link("home/dangling", "/etc/no-such-folder-zmr");
    t.MakeFolder("media/u/Stick");
    // The home is given only by its alias. "home-alias/inside/Projects" resolves to a path below
    // "home/real", so it is accepted only if the resolved home is added to the list.
    const SUserPlaces places{{t / "home-alias"}, {t / "media/u"}};

    struct SCase {
        std::string path;
        std::string refusal;  // a part of the expected refusal; empty: accepted
    };
    // The home and the volume folder themselves are refused because a place must lie strictly
    // below them, while "Stick" is already one level down. "Gone" has the right shape but no
    // folder on disk. The "to-" links pass as written and are refused only once resolved.
    const std::vector<SCase> cases = {
        {t / "home-alias/Projects", ""},
        {t / "home-alias/a/b/c", ""},
        {t / "home-alias/inside/Projects", ""},
        {t / "media/u/Stick", ""},
        {t / "media/u/Stick/Projects", ""},
        {t / "home-alias", "neither"},
        {t / "media/u", "neither"},
        {t / "media/u/Gone/Projects", "neither"},
        {t / "elsewhere/Projects", "neither"},
        {"/etc", "system folder /etc"},
        {"/etc/zmr", "system folder /etc"},
        {"/usr/local/zmr", "system folder /usr"},
        {"/var/zmr", "system folder /var"},
        {"/dev/zmr", "system folder /dev"},
        {"/dev/shm/zmr", "system folder /dev"},
        {"/proc/zmr", "system folder /proc"},
        {"/sys/zmr", "system folder /sys"},
        {"/run/zmr", "system folder /run"},
        {"/boot/zmr", "system folder /boot"},
        {"/tmp/zmr", "neither"},
        {"relative/zmr", "not absolute"},
        {t / "home-alias/to-etc/zmr", "system folder /etc"},
        {t / "home-alias/to-shm/zmr", "system folder /dev"},
        {t / "home-alias/to-outside/zmr", "through a link"},
        {t / "home-alias/dangling/zmr", "cannot be resolved"},
    };
    for (const SCase& c : cases) {
        const std::string refusal = UserPlaceRefusal(c.path, places);
        if (c.refusal.empty()) {
            EXPECT_EQ(refusal, "") << c.path;
        } else {
            // Matched as a part, since a refusal through a link also contains the resolved path,
            // which changes with the temporary folder.
            EXPECT_NE(refusal.find(c.refusal), std::string::npos) << c.path << ": " << refusal;
        }
    }
}

TEST(UserPlaces, AHomeOfRootIsNoHomeAndAHomeBelowASystemFolderStaysTheUsers) {
    // If "/" counted as a home, "/home/zmr" and every other absolute path would lie inside it.
    EXPECT_NE(UserPlaceRefusal("/etc/zmr", SUserPlaces{{"/"}, {}}), "");
    EXPECT_NE(UserPlaceRefusal("/home/zmr", SUserPlaces{{"/"}, {}}), "");
    // The home lies below "/var", which lifts that refusal for paths inside the home only;
    // "/var/lib/zmr" is outside it and stays refused.
    EXPECT_EQ(UserPlaceRefusal("/var/home/nobody-zmr/Projects", SUserPlaces{{"/var/home/nobody-zmr"}, {}}), "");
    EXPECT_NE(UserPlaceRefusal("/var/lib/zmr", SUserPlaces{{"/var/home/nobody-zmr"}, {}}), "");
}

}  // namespace
}  // namespace velko
