#pragma once

#include <QByteArray>
#include <QString>

// The page every student browser loads from the teacher PC: it shows a
// waiting text and after 2 seconds forwards to the test address, which goes
// into the refresh line character for character, with "http://" in front
// where it has no scheme (and is not empty or "//..."), as a browser's
// address bar would take it.
QByteArray redirectPage(const QString& testAddress);
