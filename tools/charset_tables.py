#!/usr/bin/env python3
"""Writes the character set tables of the text converter and their test reference.

  platform/android/src/charset_tables.h
      The single-byte sets that the platform's ICU data lacks or maps
      otherwise than the set's published table: the 128 characters of bytes
      0x80 to 0xFF (and the few bytes below that are not ASCII).
  platform/testsupport/include/hu/charsetref.h
      What every set the project converts gives, built apart from ICU:
      Python's codecs (generated from the published tables) for the 256
      bytes of each single-byte set and for sample texts of the multi-byte
      ones, and the GSM 7-bit default alphabet with its extension table as
      3GPP TS 23.038 gives them.

Run once with python3 from the top of the tree; the results are checked in.
"""
import codecs
import os
import sys

# (IANA or ICU name, MIBenum or 0, Python codec, +CSCS names, carried)
SINGLE = [
    ("US-ASCII", 3, "ascii", ["IRA"], False),
    ("ISO-8859-1", 4, "latin_1", ["8859-1"], False),
    ("ISO-8859-2", 5, "iso8859_2", ["8859-2"], False),
    ("ISO-8859-3", 6, "iso8859_3", ["8859-3"], False),
    ("ISO-8859-4", 7, "iso8859_4", ["8859-4"], False),
    ("ISO-8859-5", 8, "iso8859_5", ["8859-5", "8859-C"], False),
    ("ISO-8859-6", 9, "iso8859_6", ["8859-6", "8859-A"], False),
    ("ISO-8859-7", 10, "iso8859_7", ["8859-7", "8859-G"], False),
    ("ISO-8859-8", 11, "iso8859_8", ["8859-8", "8859-H"], False),
    ("ISO-8859-9", 12, "iso8859_9", ["8859-9"], False),
    ("ISO-8859-10", 13, "iso8859_10", ["8859-10"], False),
    ("ISO-8859-6-E", 81, "iso8859_6", [], False),
    ("ISO-8859-6-I", 82, "iso8859_6", [], False),
    ("ISO-8859-8-E", 84, "iso8859_8", [], False),
    ("ISO-8859-8-I", 85, "iso8859_8", [], False),
    ("ISO-8859-11", 0, "iso8859_11", ["8859-11"], False),
    ("ISO-8859-13", 109, "iso8859_13", ["8859-13"], False),
    ("ISO-8859-14", 110, "iso8859_14", ["8859-14"], False),
    ("ISO-8859-15", 111, "iso8859_15", ["8859-15"], False),
    ("ISO-8859-16", 112, "iso8859_16", ["8859-16"], True),
    ("KOI8-R", 2084, "koi8_r", [], False),
    ("KOI8-U", 2088, "koi8_u", [], False),
    ("IBM437", 2011, "cp437", ["PCCP437"], True),
    ("IBM737", 0, "cp737", ["PCCP737"], False),
    ("IBM775", 2087, "cp775", ["PCCP775"], False),
    ("IBM850", 2009, "cp850", ["PCCP850"], False),
    ("IBM852", 2010, "cp852", ["PCCP852"], True),
    ("IBM855", 2046, "cp855", ["PCCP855"], False),
    ("IBM857", 2047, "cp857", ["PCCP857"], False),
    ("IBM00858", 2089, "cp858", ["PCCP858"], False),
    ("IBM860", 2048, "cp860", ["PCCP860"], True),
    ("IBM861", 2049, "cp861", ["PCCP861"], True),
    ("IBM862", 2013, "cp862", ["PCCP862"], True),
    ("IBM863", 2050, "cp863", ["PCCP863"], True),
    ("IBM864", 2051, "cp864", ["PCCP864"], True),
    ("IBM865", 2052, "cp865", ["PCCP865", "PCDN"], True),
    ("IBM866", 2086, "cp866", ["PCCP866"], False),
    ("IBM869", 2054, "cp869", ["PCCP869"], True),
    ("ibm-1125", 0, "cp1125", ["PCCP1125"], True),
    ("windows-1250", 2250, "cp1250", [], True),
    ("windows-1251", 2251, "cp1251", [], True),
    ("windows-1252", 2252, "cp1252", [], True),
    ("windows-1253", 2253, "cp1253", [], True),
    ("windows-1254", 2254, "cp1254", [], True),
    ("windows-1255", 2255, "cp1255", [], True),
    ("windows-1256", 2256, "cp1256", [], False),
    ("windows-1257", 2257, "cp1257", [], True),
    ("windows-1258", 2258, "cp1258", [], True),
    ("windows-874", 2109, "cp874", [], True),
    ("TIS-620", 2259, "tis_620", [], True),
    ("macintosh", 2027, "mac_roman", [], False),
    ("hp-roman8", 2004, "hp_roman8", [], True),
]

JA = "東京の夜、ギター第３章 ABC-123"
KO = "서울의 밤 노래 (제3장) ABC"
ZH = "北京的夜晚 第三章 ABC 123"
TW = "台北的夜晚 第三章 ABC 123"
ANY = "Jörg Ω 日本 😀 €"


def cesu8(text):
    units = text.encode("utf-16-be")
    out = b""
    for i in range(0, len(units), 2):
        out += chr(int.from_bytes(units[i:i + 2], "big")).encode("utf-8", "surrogatepass")
    return out


# (name, MIBenum or 0, bytes, text)
SAMPLES = [
    ("Shift_JIS", 17, JA + " ｶﾀｶﾅ \x1a\x1c\x7f", "shift_jis"),
    ("Windows-31J", 2024, JA + " ｶﾀｶﾅ ①", "cp932"),
    ("EUC-JP", 18, JA + " ｶﾀｶﾅ", "euc_jp"),
    ("ISO-2022-JP", 39, JA, "iso2022_jp"),
    ("ISO-2022-JP-2", 40, JA + " Ωé", "iso2022_jp_2"),
    ("EUC-KR", 38, KO, "euc_kr"),
    ("KS_C_5601-1987", 36, KO + " 똠", "cp949"),
    ("ISO-2022-KR", 37, KO, "iso2022_kr"),
    ("GB2312", 2025, ZH, "gb2312"),
    ("GBK", 113, ZH + " 丂", "gbk"),
    ("GB18030", 114, ZH + " 丂 😀 €", "gb18030"),
    ("HZ-GB-2312", 2085, ZH, "hz"),
    ("Big5", 2026, TW, "big5"),
    ("Big5-HKSCS", 2101, TW + " 㗎", "big5hkscs"),
    ("UTF-8", 106, ANY, "utf-8"),
    ("UTF-16BE", 1013, ANY, "utf-16-be"),
    ("UTF-16LE", 1014, ANY, "utf-16-le"),
    ("UTF-16", 1015, ANY, "bom-be:utf-16-be"),
    ("UTF-16", 1015, ANY, "bom-le:utf-16-le"),
    ("ISO-10646-UCS-2", 1000, "Jörg Ω 日本 €", "utf-16-be"),
    ("UTF-32BE", 1018, ANY, "utf-32-be"),
    ("UTF-32LE", 1019, ANY, "utf-32-le"),
    ("UTF-32", 1017, ANY, "bom-be:utf-32-be"),
    ("ISO-10646-UCS-4", 1001, ANY, "utf-32-be"),
    ("UTF-7", 1012, ANY + " A+B", "utf-7"),
    ("CESU-8", 1016, ANY, "cesu-8"),
]

# 3GPP TS 23.038 6.2.1: the GSM 7-bit default alphabet, row by row (the
# column of the table is the high nibble); 0x1B is the escape.
GSM = (
    "@£$¥èéùìòÇ\nØø\rÅå"
    "Δ_ΦΓΛΩΠΨΣΘΞ\x1bÆæßÉ"
    " !\"#¤%&'()*+,-./"
    "0123456789:;<=>?"
    "¡ABCDEFGHIJKLMNO"
    "PQRSTUVWXYZÄÖÑÜ§"
    "¿abcdefghijklmno"
    "pqrstuvwxyzäöñüà"
)
# 6.2.1.1: the extension table after the escape.
GSM_EXTENSION = {0x0A: "\f", 0x14: "^", 0x28: "{", 0x29: "}", 0x2F: "\\", 0x3C: "[",
                 0x3D: "~", 0x3E: "]", 0x40: "|", 0x65: "€"}

# Strings of AT command lines in +CSCS sets other than single-byte tables:
# (set, the string as the phone sends it, text).
AT_SAMPLES = [
    ("UCS2", "Jörg 😀 €".encode("utf-16-be").hex().upper(), "Jörg 😀 €"),
    ("UCS2", "Jörg".encode("utf-16-be").hex(), "Jörg"),
    ("HEX", "Zürich".encode("utf-8").hex().upper(), "Zürich"),
    ("UTF-8", "Zürich 日本".encode("utf-8"), "Zürich 日本"),
    ("IRA", b"+49 (30) 555-0", "+49 (30) 555-0"),
]


def chars(codec):
    out = []
    for b in range(256):
        try:
            t = bytes([b]).decode(codec)
        except UnicodeDecodeError:
            t = "\ufffd"
        assert len(t) == 1 and ord(t) < 0x10000, (codec, b)
        out.append(ord(t))
    return out


def encode(text, codec):
    if codec == "cesu-8":
        return cesu8(text)
    if codec.startswith("bom-"):
        order, codec = codec[4:].split(":")
        data = text.encode(codec)
        bom = "\ufeff".encode(codec)
        assert order in ("be", "le")
        return bom + data
    data = text.encode(codec)
    assert data.decode(codec) == text, codec
    return data


def c_bytes(data):
    out, escaped = '"', False
    for b in data:
        c = chr(b)
        if 0x20 <= b < 0x7F and c not in '"\\?':
            if escaped and c in "0123456789abcdefABCDEF":
                out += '" "'
            out += c
            escaped = False
        else:
            out += "\\x%02X" % b
            escaped = True
    return out + '"'


def low_pairs(t):
    low = [(b, t[b]) for b in range(1, 128) if t[b] != b]
    assert len(low) <= 2
    return ", ".join("{0x%02X, 0x%04X}" % p for p in low)


def rows(values, indent):
    lines = []
    for i in range(0, len(values), 16):
        lines.append(indent + " ".join("0x%04X," % v for v in values[i:i + 16]))
    return lines


def carried():
    out = [
        "// Generated by tools/charset_tables.py: do not edit.",
        "// Single-byte sets that the platform's ICU data lacks or maps otherwise than",
        "// their published tables: the characters of bytes 0x80 to 0xFF (0xFFFD: none)",
        "// and the bytes below 0x80 that are not ASCII.",
        "#pragma once",
        "#include <cstdint>",
        "",
        "namespace hu_charset {",
        "",
        "struct CarriedSet {",
        "  const char* name;",
        "  uint16_t high[128];",
        "  struct {",
        "    uint8_t byte;  // 0: none",
        "    uint16_t ch;",
        "  } low[2];",
        "};",
        "",
        "inline constexpr CarriedSet kCarriedSets[] = {",
    ]
    for name, _mib, codec, _at, carry in SINGLE:
        if not carry:
            continue
        t = chars(codec)
        out.append("    {\"%s\"," % name)
        out.append("     {")
        out += rows(t[128:], "         ")
        out.append("     },")
        out.append("     {%s}}," % low_pairs(t))
    out += ["};", "", "}  // namespace hu_charset", ""]
    return out


def reference():
    out = [
        "// Generated by tools/charset_tables.py: do not edit.",
        "// What each character set the project converts gives, built apart from ICU:",
        "// the 256 bytes of every single-byte set and sample texts of the others",
        "// (Python's codecs), and the GSM 7-bit default alphabet (TS 23.038).",
        "#pragma once",
        "#include <hu/utf8.h>",
        "",
        "#include <cstdint>",
        "#include <string>",
        "#include <string_view>",
        "",
        "namespace hu::test {",
        "",
        "// The characters of bytes 0x80 to 0xFF (0xFFFD: a byte the set does not",
        "// map); below 0x80 the bytes are ASCII but for those listed in low.",
        "struct CharsetTable {",
        "  const char* name;",
        "  uint16_t mib;       // IANA MIBenum; 0: none",
        "  const char* at[2];  // the +CSCS names of the set",
        "  uint16_t high[128];",
        "  struct {",
        "    uint8_t byte;  // 0: none",
        "    uint16_t ch;",
        "  } low[2];",
        "};",
        "",
        "inline constexpr CharsetTable kCharsetTables[] = {",
    ]
    for name, mib, codec, at, _carry in SINGLE:
        names = ", ".join('"%s"' % a for a in at) if at else "nullptr"
        t = chars(codec)
        out.append("    {\"%s\", %d, {%s}, {" % (name, mib, names))
        out += rows(t[128:], "        ")
        out.append("    }, {%s}}," % low_pairs(t))
    out += [
        "};",
        "",
        "// The character of byte b in the set.",
        "inline uint32_t charset_char(const CharsetTable& t, uint8_t b) {",
        "  if (b >= 0x80) return t.high[b - 0x80];",
        "  for (const auto& l : t.low)",
        "    if (l.byte != 0 && l.byte == b) return l.ch;",
        "  return b;",
        "}",
        "",
        "// The bytes from to 0xFF, and what the set makes of them as UTF-8.",
        "inline std::string charset_row(uint8_t from = 1) {",
        "  std::string r;",
        "  for (int b = from; b < 256; b++) r.push_back((char)b);",
        "  return r;",
        "}",
        "inline std::string charset_row_utf8(const CharsetTable& t, uint8_t from = 1) {",
        "  std::string u;",
        "  for (int b = from; b < 256; b++) hu::utf8_append(u, charset_char(t, (uint8_t)b));",
        "  return u;",
        "}",
        "",
        "inline const CharsetTable* charset_table(std::string_view name) {",
        "  for (const CharsetTable& t : kCharsetTables)",
        "    if (name == t.name) return &t;",
        "  return nullptr;",
        "}",
        "",
        "struct CharsetSample {",
        "  const char* name;",
        "  uint16_t mib;",
        "  std::string_view bytes;",
        "  std::string_view utf8;",
        "};",
        "",
        "inline constexpr CharsetSample kCharsetSamples[] = {",
    ]
    for name, mib, text, codec in SAMPLES:
        data = encode(text, codec)
        u = text.encode("utf-8")
        out.append("    {\"%s\", %d, {%s, %d}," % (name, mib, c_bytes(data), len(data)))
        out.append("     {%s, %d}}," % (c_bytes(u), len(u)))
    out += [
        "};",
        "",
        "// The GSM default alphabet (0x1B: the escape) and its extension table",
        "// (0: none, the character of the main table stands).",
        "inline constexpr uint16_t kGsmAlphabet[128] = {",
    ]
    assert len(GSM) == 128
    out += rows([ord(c) for c in GSM], "    ")
    out += ["};", "inline constexpr uint16_t kGsmExtension[128] = {"]
    out += rows([ord(GSM_EXTENSION[b]) if b in GSM_EXTENSION else 0 for b in range(128)], "    ")
    out += [
        "};",
        "",
        "struct AtSample {",
        "  const char* set;",
        "  std::string_view text;",
        "  std::string_view utf8;",
        "};",
        "",
        "inline constexpr AtSample kAtSamples[] = {",
    ]
    for cs, text, want in AT_SAMPLES:
        data = text if isinstance(text, bytes) else text.encode("ascii")
        u = want.encode("utf-8")
        out.append("    {\"%s\", {%s, %d}, {%s, %d}}," % (cs, c_bytes(data), len(data), c_bytes(u), len(u)))
    out += ["};", "", "}  // namespace hu::test", ""]
    return out


def write(path, lines):
    with open(path, "w", encoding="ascii") as f:
        f.write("\n".join(lines))


def main():
    if len(sys.argv) > 1:
        ok = sys.argv[1] in ("-h", "--help")
        print("usage: tools/charset_tables.py\n" + __doc__, file=sys.stdout if ok else sys.stderr)
        return 0 if ok else 2
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    write(os.path.join(top, "platform/android/src/charset_tables.h"), carried())
    write(os.path.join(top, "platform/testsupport/include/hu/charsetref.h"), reference())
    return 0


if __name__ == "__main__":
    sys.exit(main())
