#pragma once

namespace ML {

// Registers the scripted stand-ins of the encoder and decoder ("test.scripted_encoder",
// "test.scripted_decoder"), whose output follows a script in their model folder instead of
// weights. Only tests and test tools call this: the application never loads such a folder, so a
// downloaded folder that declares these kinds cannot make it print scripted text.
void registerScriptedTestKinds();

} // namespace ML
