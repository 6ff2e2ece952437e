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
};

}  // namespace velko::sync
