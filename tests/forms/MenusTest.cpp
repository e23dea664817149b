// Popup menus: radio groups, check items, separators, sub-menus, rebuilding
// at popup, styling.
#include "FormsFixture.h"

namespace orvik::forms::test {
namespace {

class MenusTest : public FormsTest {
protected:
    void SetUp() override {
        FormsTest::SetUp();
        Form = CreateOwnedForm<TForm>(Application);
        Menu = new TPopupMenu(Form);
    }
    TMenuItem* Item(TMenuItem* parent, const char* caption) {
        auto* item = new TMenuItem(Form);
        item->SetCaption(caption);
        parent->Add(item);
        return item;
    }
    TForm* Form = nullptr;
    TPopupMenu* Menu = nullptr;
};

TEST_F(MenusTest, RadioItemsOfOneGroupCheckOneItemAcrossSeparators) {
    TMenuItem* root = Menu->Items();
    TMenuItem* disable = Item(root, "Disable");
    Item(root, "-");
    TMenuItem* one = Item(root, "1 Drive");
    TMenuItem* two = Item(root, "2 Drives");
    Item(root, "-");
    TMenuItem* more = Item(root, "More ...");
    TMenuItem* other = Item(root, "Automount"); // a plain check item
    for (TMenuItem* r : {disable, one, two, more})
        r->SetRadioItem(true);
    other->SetChecked(true);

    disable->SetChecked(true);
    two->SetChecked(true);
    EXPECT_FALSE(disable->Checked());
    EXPECT_TRUE(two->Checked());
    more->SetChecked(true);
    EXPECT_FALSE(two->Checked());
    EXPECT_FALSE(one->Checked());
    EXPECT_TRUE(other->Checked()) << "not a radio item: left alone";

    // A radio item of another group index keeps its check.
    one->SetGroupIndex(2);
    one->SetChecked(true);
    EXPECT_TRUE(more->Checked());
    EXPECT_TRUE(one->Checked());
}

TEST_F(MenusTest, ClicksReachOnlyCommandItems) {
    TMenuItem* root = Menu->Items();
    TMenuItem* sep = Item(root, "-");
    TMenuItem* options = Item(root, "Options");
    TMenuItem* automount = Item(options, "Automount");
    TMenuItem* off = Item(root, "Exit");
    automount->SetAutoCheck(true);
    off->SetEnabled(false);
    std::vector<std::string> clicks;
    for (TMenuItem* i : {sep, options, automount, off})
        i->OnClick = [&clicks](TObject* s) {
            clicks.push_back(static_cast<TMenuItem*>(s)->Caption());
        };
    sep->Click();
    options->Click();
    off->Click();
    automount->Click();
    EXPECT_EQ(clicks, (std::vector<std::string>{"Automount"}));
    EXPECT_TRUE(automount->Checked());
    automount->Click();
    EXPECT_FALSE(automount->Checked());
    EXPECT_EQ(FindMenuItem(root, {"Options", "Automount"}), automount);
    EXPECT_EQ(FindMenuItem(root, {"Options", "Nothing"}), nullptr);
    EXPECT_EQ(automount->Menu(), Menu);
}

TEST_F(MenusTest, PopupRebuildsItemsAndClearFreesThem) {
    TMenuItem* drives = Item(Menu->Items(), "Virtual CD/DVD-ROM");
    Item(drives, "placeholder");
    int built = 0;
    Menu->OnPopup = [&](TObject*) {
        drives->Clear();
        for (int i = 0; i < 3; ++i) {
            TMenuItem* d = Item(drives, "drive");
            Item(d, "Mount ...   ");
            Item(d, "-");
            Item(d, "Unmount   ");
        }
        ++built;
    };
    const int before = Form->ComponentCount();
    Menu->Popup(10, 20);
    Menu->Popup(10, 20);
    EXPECT_EQ(built, 2);
    EXPECT_EQ(drives->Count(), 3);
    EXPECT_EQ(drives->Items(2)->Count(), 3);
    // Old items went with Clear: the placeholder out, twelve in.
    EXPECT_EQ(Form->ComponentCount(), before - 1 + 12);
    EXPECT_EQ(H->PopupCount, 2);
}

TEST_F(MenusTest, ItemsMoveBetweenParentsAndRefuseCycles) {
    TMenuItem* a = Item(Menu->Items(), "a");
    TMenuItem* b = Item(a, "b");
    b->Add(a); // would make a its own grandchild
    EXPECT_EQ(a->Parent(), Menu->Items());
    Menu->Items()->Insert(0, b);
    EXPECT_EQ(b->Parent(), Menu->Items());
    EXPECT_EQ(a->Count(), 0);
    EXPECT_EQ(Menu->Items()->Items(0), b);
    TComponent::Free(b);
    EXPECT_EQ(Menu->Items()->Count(), 1);
}

TEST_F(MenusTest, StylerMarksTheMenuOwnerDrawn) {
    auto* styler = new TMenuStyler(Form);
    styler->Style = {"Tahoma", 11, 24, true};
    styler->ApplyTo(*Menu);
    EXPECT_TRUE(Menu->OwnerDraw());
    EXPECT_EQ(Menu->Style().FontName, "Tahoma");
    EXPECT_EQ(Menu->Style().FontHeight, 11);
    EXPECT_EQ(Menu->Style().IconColumnWidth, 24);
}

} // namespace
} // namespace orvik::forms::test
