#pragma once
// What the sync commands offer the engine's command kinds registry. The module that runs the
// engine calls OfferCommandKinds once, before the engine starts (any thread, no engine running);
// a kind keeps answering "not needed" until its predicate is offered too.
namespace velko::sync {

void OfferCommandKinds();

}  // namespace velko::sync
