// The password question of a protected UIF image ("Input Password"): OK is enabled only
// while the edit holds text; the caller takes the edit's text when the form closes with
// OK and the empty password otherwise.
#pragma once

#include "Forms.h"
#include "StdCtrls.h"

#include <string>

namespace orvik::tools {

using namespace orvik::forms;

// The longest password the edit takes.
inline constexpr int kPasswordMaxLength = 128;

class TOrvikInputPasswordForm : public TForm {
public:
    explicit TOrvikInputPasswordForm(TComponent* AOwner);

    TLabel* Label1 = nullptr;
    TEdit* PwdEdit = nullptr;
    TBitBtn* OkBitBtn = nullptr;
    TBitBtn* BitBtn2 = nullptr; // Cancel

    void PwdEditChange(TObject* Sender);
};

// Shows the password form owned by owner, modally, and destroys it: the typed text on
// OK, the empty text otherwise.
std::string AskPassword(TComponent* owner);

} // namespace orvik::tools
