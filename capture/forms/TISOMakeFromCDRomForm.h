// "Make ISO From CDRom": the drive, the output file, an image or the boot image, the output
// format and, for UIF, a password. Holds the CD/DVD drives acquired from its creation to its
// destruction, so that the capture started from it reads through the same device records.
#pragma once

#include "Array.h"
#include "Cdc.h"
#include "Dialogs.h"
#include "Forms.h"

#include <string>

namespace orvik::capture {

using namespace orvik::forms;

class TISOMakeFromCDRomForm : public TForm {
public:
    explicit TISOMakeFromCDRomForm(TComponent* AOwner);

    TGroupBox* GroupBox1 = nullptr;
    TLabel* Label1 = nullptr;
    TComboBox* DriverComboBox = nullptr;
    TGroupBox* GroupBox2 = nullptr;
    TEdit* ISONameEdit = nullptr;
    TSpeedButton* SpeedButton1 = nullptr;
    TGroupBox* GroupBox4 = nullptr;
    TComboBox* FormatComboBox = nullptr;
    TSpeedButton* SpeedButton2 = nullptr;
    TLabel* RegLabel = nullptr;
    TGroupBox* GroupBox5 = nullptr;
    TCheckBox* PwdCheckBox = nullptr;
    TLabel* Label2 = nullptr;
    TEdit* PwdEdit = nullptr;
    TLabel* Label3 = nullptr;
    TEdit* CPwdEdit = nullptr;
    TGroupBox* GroupBox3 = nullptr;
    TRadioButton* CDImageRadioButton = nullptr;
    TRadioButton* RadioButton2 = nullptr;
    TBitBtn* OKBitBtn = nullptr;
    TBitBtn* BitBtn3 = nullptr;
    TSaveDialog* ISOSaveDialog = nullptr;

    // The dialog's own copy of the device list; each drive-list entry carries its index.
    _Array<_CDC_CDROM_INFO> Devices{28};

    void FormCreate(TObject* Sender);
    void FormDestroy(TObject* Sender);
    void SpeedButton1Click(TObject* Sender);
    void ISONameEditChange(TObject* Sender);
    void OKBitBtnClick(TObject* Sender);
    void CDImageRadioButtonClick(TObject* Sender);
    void RadioButton2Click(TObject* Sender);
    void FormatComboBoxChange(TObject* Sender);
    void SpeedButton2Click(TObject* Sender);
    void RegLabelClick(TObject* Sender);

    // The device record of the selected drive, nullptr when none is selected.
    [[nodiscard]] const _CDC_CDROM_INFO* SelectedDevice() const;

private:
    void FillDriveList();
    void ReplaceExtension(const char* extension);
    bool FAcquired = false;
};

// The extension of an output format index (".iso" for an unknown one).
[[nodiscard]] const char* CaptureFormatExtension(int index);
// The text with the extension of its file name (after the last '/') replaced, or appended
// when the name has none; a dot in a folder name is not touched. Empty text stays empty.
[[nodiscard]] std::string ReplaceOutputExtension(const std::string& text, const char* extension);

inline constexpr const char* kMakeImageCaption = "Make ISO From CDRom";
inline constexpr const char* kPasswordMismatchText =
    "Can not match \"Password\" and \"Confirm Password\"";
inline constexpr const char* kFormatTipsText =
    "What is Universal Image File(UIF): \n"
    "   Universal Image File(UIF) is a powerful CD/DVD image \n"
    "format that Compresses CD/DVD data, Encrypts CD/DVD \n"
    "data, Makes password protection, Ensures the intergrality \n"
    "of data and so on. \n"
    "\n"
    "What output format do you choose for your CD/DVD: \n"
    "   ISO Image - All kind of DVD disc and Data CD with single\n"
    "               track.\n"
    "   BIN/CUE - Audio CD, Video CD, Super Video CD and all CD\n"
    "               with single session.\n"
    "   NRG image - All kind of CD(including Audio CD,Video CD,\n"
    "               Super CD etc.)\n"
    "   Universal Image Format - All kind of CD and DVD\n";
inline constexpr int kCapturePasswordMax = 31;

} // namespace orvik::capture
