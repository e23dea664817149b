// The tray menu's two image tools open their dialogs modally, owned by the main form, and
// destroy them when they close.
#include "MainFormFixture.h"
#include "TOrvikCompressForm.h"
#include "TOrvikDecompressForm.h"

namespace orvik::manager::test {
namespace {

TEST_F(MainFormTest, ToolItemsOpenTheirDialogsModally) {
    CreateMain();
    std::vector<std::string> captions;
    for (const char* dialog : {"TOrvikISOCompressForm", "TOrvikISODecompressForm"})
        H->AnswerForm(dialog, [&](TForm& form) {
            captions.push_back(form.Caption());
            EXPECT_EQ(form.Owner(), Form);
            static_cast<TButton*>(form.FindComponent("CloseBitBtn"))->Click();
        });
    Popup();
    Form->CompressISOFiles1->Click();
    Form->DecompressISOFiles1->Click();
    EXPECT_EQ(captions,
              (std::vector<std::string>{"Compress CD/DVD image ...", "Decompress UIF Image ..."}));
    EXPECT_EQ(H->ModalForms,
              (std::vector<std::string>{"TOrvikISOCompressForm", "TOrvikISODecompressForm"}));
    EXPECT_EQ(Form->FindComponent("OrvikISOCompressForm"), nullptr) << "freed after closing";
    EXPECT_TRUE(H->Unanswered.empty());
}

} // namespace
} // namespace orvik::manager::test
