#pragma once
// One piece of long database work on a folder, done in slices by the slow-update command
// (commands/SlowUpdateCommand.h). The interface lives with the engine so that the change
// processing, which is part of the engine's library, can hand such work over without naming a
// command class.
//
// Engine thread only.
namespace velko::sync {

class CCommandContext;

class CSlowUpdater {
public:
    virtual ~CSlowUpdater() = default;
    // One slice of the work; true while more is left.
    virtual bool ProcessMore(CCommandContext& context) = 0;
    // The work ends before its last slice (a slice failed, the folder is gone, the engine dropped
    // the command): whoever waits for its end hears it now, with the error code given, or as
    // done when there is none (the folder is gone anyway). Called at most once; never after
    // ProcessMore answered false.
    virtual void Abandon(const char* /*error*/) {}
};

}  // namespace velko::sync
