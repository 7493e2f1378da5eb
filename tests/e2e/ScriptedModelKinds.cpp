// Linked into the application built for the end-to-end tests only: it registers the scripted
// model kinds, so the dictations there run on generated models whose text follows the audio.

#include "Platform/ML/ScriptedModels.h"

namespace {
const bool registered = (ML::registerScriptedTestKinds(), true);
} // namespace
