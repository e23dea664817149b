// The compress and decompress dialogs as pictures, for the form render tool: each built by
// its own class with its paths filled in as a user leaves them before a run.
#pragma once

namespace orvik::forms {
class TComponent;
class TForm;
} // namespace orvik::forms

// "Compress CD/DVD image ..." with a source, its proposed output and a password.
orvik::forms::TForm* BuildCompressPreview(orvik::forms::TComponent* owner);
// "Decompress UIF Image ..." with a source and its proposed output.
orvik::forms::TForm* BuildDecompressPreview(orvik::forms::TComponent* owner);
