// The byte classes the request rules are written in, over every byte: each
// class against its members as the RFCs list them.

#include "byte_classes.h"

#include <QtTest>
#include <string_view>

using namespace zorvik::httpd;

namespace {

// Runs the per-byte predicates over all 256 byte values and checks each answer against a list of
// the bytes that belong to the class. A table row carries an enumerator and its member list, and
// is_in() turns the enumerator back into a predicate call, so one loop serves every class. The
// member lists are put together from range() and two shared constants. Further tests check the
// value of hexadecimal digits, lower-casing, the compare that ignores ASCII case and the token
// check for whole strings.
enum class ByteClass {
    Digit,
    Alpha,
    HexDigit,
    Control,
    VisibleAscii,
    Token,
    Unreserved,
    SubDelim,
    PlainPathChar
};

bool is_in(ByteClass byte_class, char c)
{
    // With no default label, a compiler that warns about switches can report an enumerator added
    // without its predicate. The return below is reached only for a value that is none of the
    // enumerators.
    switch (byte_class) {
    case ByteClass::Digit:
        return is_digit(c);
    case ByteClass::Alpha:
        return is_alpha(c);
    case ByteClass::HexDigit:
        return is_hex_digit(c);
    case ByteClass::Control:
        return is_control(c);
    case ByteClass::VisibleAscii:
        return is_visible_ascii(c);
    case ByteClass::Token:
        return is_token_char(c);
    case ByteClass::Unreserved:
        return is_unreserved(c);
    case ByteClass::SubDelim:
        return is_sub_delim(c);
    case ByteClass::PlainPathChar:
        return is_plain_path_char(c);
    }
    return false;
}

QByteArray range(char first, char last)
{
    QByteArray bytes;
    // Both ends are included. They pass through unsigned char because a signed char from 0x80 up
    // would be negative, and the counter is an int so that a last byte of 0xff still ends the loop
    // instead of wrapping round.
    for (int c = static_cast<unsigned char>(first); c <= static_cast<unsigned char>(last); ++c) {
        bytes.append(static_cast<char>(c));
    }
    return bytes;
}

const QByteArray kDigits = range('0', '9');
const QByteArray kLetters = range('A', 'Z') + range('a', 'z');

QByteArray printable(int byte)
{
    // Space and DEL fall outside the bounds and are written as hexadecimal like the control bytes,
    // so that a failure message stays readable. The number is not padded: a tab gives \x9.
    return byte > 0x20 && byte < 0x7f ? QByteArray(1, static_cast<char>(byte))
                                      : "\\x" + QByteArray::number(byte, 16);
}

} // namespace

// A test data column stores its values in a QVariant, which needs the enum to be a declared
// metatype. The macro has to stand at global scope, outside the namespace.
Q_DECLARE_METATYPE(ByteClass)

class ByteClassesTest : public QObject
{
    Q_OBJECT

private slots:
    void holds_exactly_its_members_data();
    void holds_exactly_its_members();
    void reads_hexadecimal_digits();
    void lowers_only_ascii_letters();
    void compares_ignoring_ascii_case_data();
    void compares_ignoring_ascii_case();
    void tells_tokens();
};

void ByteClassesTest::holds_exactly_its_members_data()
{
    QTest::addColumn<ByteClass>("byte_class");
    QTest::addColumn<QByteArray>("members");

    QTest::newRow("DIGIT") << ByteClass::Digit << kDigits;
    QTest::newRow("ALPHA") << ByteClass::Alpha << kLetters;
    QTest::newRow("HEXDIG of either case") << ByteClass::HexDigit << kDigits + "ABCDEF" + "abcdef";
    // NUL is a member, and no byte beyond ASCII is.
    QTest::newRow("controls and DEL") << ByteClass::Control << range('\0', '\x1f') + "\x7f";
    QTest::newRow("VCHAR") << ByteClass::VisibleAscii << range('!', '~');
    // RFC 9110 5.6.2 says it the other way round too: any VCHAR but the
    // delimiters. Written for strchr(), a set would also hold NUL.
    QByteArray token = range('!', '~');
    for (const char delimiter : QByteArray("\"(),/:;<=>?@[\\]{}")) {
        // Each of the 17 delimiters occurs once in the range, so indexOf() finds it and one byte
        // goes: 94 visible characters leave 77.
        token.remove(token.indexOf(delimiter), 1);
    }
    QTest::newRow("tchar: VCHAR but the delimiters") << ByteClass::Token << token;
    QTest::newRow("unreserved") << ByteClass::Unreserved << kDigits + kLetters + "-._~";
    QTest::newRow("sub-delims") << ByteClass::SubDelim << QByteArray("!$&'()*+,;=");
    QTest::newRow("pchar without pct-encoded")
        << ByteClass::PlainPathChar << kDigits + kLetters + "-._~" + "!$&'()*+,;=" + ":@";
}

void ByteClassesTest::holds_exactly_its_members()
{
    QFETCH(ByteClass, byte_class);
    QFETCH(QByteArray, members);
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        // Comparing for equality catches both mistakes: a member the predicate refuses is "left
        // out", a stranger it accepts is "let in".
        QVERIFY2(is_in(byte_class, c) == members.contains(c),
                 printable(byte) + (members.contains(c) ? " left out" : " let in"));
    }
}

void ByteClassesTest::reads_hexadecimal_digits()
{
    const QByteArray upper = "0123456789ABCDEF";
    const QByteArray lower = "0123456789abcdef";
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        // Digits stand at the same index in both strings, and 'B' and 'b' both give 11. A byte in
        // neither string gets -1 from indexOf(), so -1 is also what hex_value() must return for
        // it.
        const int expected = upper.contains(c) ? upper.indexOf(c) : lower.indexOf(c);
        QVERIFY2(hex_value(c) == expected, printable(byte));
    }
}

void ByteClassesTest::lowers_only_ascii_letters()
{
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        // The range is tested on the int, so bytes from 0x80 up are never negative here. 'A' is
        // 0x41 and becomes 0x61; 0xc0 must come back unchanged.
        const char expected = byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + 0x20) : c;
        QVERIFY2(to_lower_ascii(c) == expected, printable(byte));
    }
}

void ByteClassesTest::compares_ignoring_ascii_case_data()
{
    QTest::addColumn<QByteArray>("a");
    QTest::addColumn<QByteArray>("b");
    QTest::addColumn<bool>("equal");

    QTest::newRow("the same") << QByteArray("http://") << QByteArray("http://") << true;
    QTest::newRow("letters of either case") << QByteArray("HtTp") << QByteArray("hTtP") << true;
    QTest::newRow("both empty") << QByteArray() << QByteArray() << true;
    QTest::newRow("another letter") << QByteArray("png") << QByteArray("pnh") << false;
    QTest::newRow("a prefix") << QByteArray("htm") << QByteArray("html") << false;
    // Bytes 0x20 apart that are not letters: a compare that sets bit 5 of
    // every byte takes them for one another.
    QTest::newRow("at and backtick") << QByteArray("@") << QByteArray("`") << false;
    QTest::newRow("brackets and braces") << QByteArray("[]") << QByteArray("{}") << false;
    QTest::newRow("cyrillic capital and small a")
        << QByteArray("\xd0\x90") << QByteArray("\xd0\xb0") << false;
    QTest::newRow("latin-1 capital and small a grave")
        << QByteArray("\xc0") << QByteArray("\xe0") << false;
    // The length is given because the constructor would otherwise stop at the NUL and make an
    // empty array, which differs from a space by its length alone.
    QTest::newRow("nul and space") << QByteArray("\0", 1) << QByteArray(" ") << false;
}

void ByteClassesTest::compares_ignoring_ascii_case()
{
    QFETCH(QByteArray, a);
    QFETCH(QByteArray, b);
    QFETCH(bool, equal);
    // The view takes its length from the array, so a NUL inside counts as a byte like the others.
    const std::string_view left(a.constData(), static_cast<std::size_t>(a.size()));
    const std::string_view right(b.constData(), static_cast<std::size_t>(b.size()));
    QCOMPARE(equal_ignoring_ascii_case(left, right), equal);
    // The swapped call catches a compare that looks only at the length of one side, as "htm"
    // against "html" would show.
    QCOMPARE(equal_ignoring_ascii_case(right, left), equal);
}

void ByteClassesTest::tells_tokens()
{
    QVERIFY(is_token("GET"));
    QVERIFY(is_token("X-Custom_Field.1"));
    // A loop that only looks for a bad character finds none in an empty string, so this case needs
    // a check of its own.
    QVERIFY(!is_token(""));
    QVERIFY(!is_token("GE T"));
    // Without the length of 4 the view would end before the NUL and hold just "G", which is a
    // token.
    QVERIFY(!is_token(std::string_view("G\0ET", 4)));
    QVERIFY(!is_token("X(A)"));
}

QTEST_APPLESS_MAIN(ByteClassesTest)
#include "test_byte_classes.moc"
