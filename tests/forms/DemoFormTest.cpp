// The demo form driven through the headless backend.
#include "DemoScript.h"
#include "FormsFixture.h"

namespace orvik::forms::test {
namespace {

struct THeadlessDriver : TDemoDriver {
    void Click(TControl& c) override {
        if (auto* b = dynamic_cast<TButton*>(&c))
            b->Click();
        else if (auto* s = dynamic_cast<TSpeedButton*>(&c))
            s->Click();
        else if (auto* x = dynamic_cast<TCheckBox*>(&c))
            x->Click();
        else if (auto* r = dynamic_cast<TRadioButton*>(&c))
            r->Click();
        else if (auto* l = dynamic_cast<TLabel*>(&c))
            l->Click();
        else
            ADD_FAILURE() << "cannot click " << c.Name();
    }
    void Type(TEdit& e, const std::string& text) override { e.UserInput(text); }
    void Type(TComboBox& b, const std::string& text) override { (void)b.UserInput(text); }
    void Select(TComboBox& b, int index) override { (void)b.UserSelect(index); }
    void SelectRow(TListView& v, int row) override { (void)v.UserSelect(row); }
    void ClickMenu(TPopupMenu& menu, TMenuItem& item) override {
        menu.Popup(0, 0);
        item.Click();
    }
};

TEST_F(FormsTest, DemoFormScriptThroughTheHeadlessBackend) {
    auto* form = CreateOwnedForm<TFormsDemoForm>(Application);
    THeadlessDriver driver;
    RunDemoScript(*form, driver);
    for (const TDemoExpectation& e : kDemoExpectations)
        EXPECT_EQ(e.Read(*form), e.Expected) << e.What;
}

TEST_F(FormsTest, DemoFormModalRunWithFileDialogAndPasswordCheck) {
    auto* form = CreateOwnedForm<TFormsDemoForm>(Application);
    H->AnswerFileDialog("Choose a source image", std::string("/"));
    H->AnswerMessageBox("Error", IDOK);
    H->AnswerForm("TFormsDemoForm", [](TForm& f) {
        auto& demo = static_cast<TFormsDemoForm&>(f);
        demo.SrcSpeedButton->Click(); // "/" exists: accepted
        demo.PwdCheckBox->Click();
        demo.PwdEdit->UserInput("one");
        demo.CPwdEdit->UserInput("two");
        demo.KeyPress(TKey::Enter); // mismatch: message, form stays
        EXPECT_EQ(demo.ModalResult(), mrNone);
        demo.CPwdEdit->UserInput("one");
        demo.KeyPress(TKey::Enter);
    });
    EXPECT_EQ(form->ShowModal(), mrOk);
    EXPECT_EQ(form->SrcFileEdit->Text(), "/");
    ASSERT_EQ(H->MessageBoxes.size(), 1u);
    EXPECT_EQ(H->MessageBoxes[0].Text, "Can not match \"Password\" and \"Confirm Password\"");
}

} // namespace
} // namespace orvik::forms::test
