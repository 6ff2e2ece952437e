#pragma once
// Carries an earlier product's configuration ("Pellorin Drunvale", folder
// $XDG_CONFIG_HOME/com.pellorin.rqn) over to this product when this product has none yet: the
// settings are adapted, the folder moved (copied and removed across file systems), the
// authentication key carried to an item the new programs read, the earlier autostart entry
// replaced by ours. Removing the earlier programs is the package manager's, not ours.
//
// Threads: the caller's (the tray program's start-up, once); blocks while it moves the folder.
#include <functional>
#include <string>

namespace velko::reports {

struct SRebrandConfig {
    std::string configPath;      // the earlier configuration folder
    std::string serviceName;     // its secret items' label: "Drunvale"
    std::string autostartName;   // its autostart entry: "<name>.desktop"
};
// The one earlier product: MapLibraryPath("~/Library/Preferences/com.pellorin.rqn"), "Drunvale",
// "com.pellorin.rqn".
SRebrandConfig EarlierProduct();

struct SRebrandSetup {
    std::string target;              // this product's configuration folder (GetConfigurationPath())
    std::string alternativeFolder;   // configurations below it are alternative ones: not converted
    std::string defaultServer;       // the agent service host written into the moved settings
    std::string autostartFolder;     // $XDG_CONFIG_HOME/autostart
    std::function<bool()> autostartInstalled;  // this product's entry
    std::function<bool()> installAutostart;
    SRebrandConfig config = EarlierProduct();
};
// The setup for this user: the folders from the environment, this product's autostart entry
// through the given functions.
SRebrandSetup DefaultRebrandSetup(std::function<bool()> autostartInstalled, std::function<bool()> installAutostart);

// True when it ran through (also when there was nothing to convert); false when it stopped early:
// an alternative configuration is in use, this product's folder exists, the earlier settings
// turn it off ("rebrander" false), or the earlier secret items could not be removed.
bool Rebrand(const SRebrandSetup& setup);

}  // namespace velko::reports
