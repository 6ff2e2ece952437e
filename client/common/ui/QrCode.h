#pragma once
// The QR code of a public link, made in-process with libqrencode. Any thread (QImage only).
#include <QImage>
#include <string>

namespace velko::ui {

// A black-on-white picture of the text's QR code, `scale` pixels per module and the standard
// quiet zone of four modules; a null image when the text cannot be encoded (empty, too long).
QImage MakeQrCode(const std::string& text, int scale = 6);

}  // namespace velko::ui
