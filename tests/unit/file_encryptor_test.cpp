/*
 * Checks the Fernet-style file encryption against the openssl command line and against itself. A
 * password becomes a key through PBKDF2-SHA256, and the key is URL-safe Base64 of 32 bytes: the
 * first 16 sign and the last 16 encrypt. A token holds a 0x80 version byte, an 8-byte time stamp,
 * a 16-byte IV, AES-128-CBC cipher text and a 32-byte HMAC-SHA256 over everything before it. Each
 * test writes its inputs into a TempDir, runs shell tools through popen or system, and reads what
 * FileEncryptor writes to disk or prints through CapturedIO or IO::fake.
 */
#include "common/file_crypto/file_encryptor.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <filesystem>

#include "common/context.hpp"
#include "captured_io.hpp"
#include "temp_dir.hpp"

namespace file_encryptor_test {

using namespace vxdiag;
using vxdiag::testing_util::CapturedIO;
using vxdiag::testing_util::TempDir;
namespace fs = std::filesystem;

namespace {
// Runs a shell command and returns all it printed on standard output, or an empty string when
// popen fails; the exit status is not checked, so a failing command shows up as empty or wrong
// output in the comparison.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
    return out;
}
// Lower-case hex with two digits per byte, so raw key and MAC bytes compare directly with
// openssl's hex output.
std::string hex(const std::string& bytes) {
    std::string h;
    for (unsigned char c : bytes) h += fmt::format("{:02x}", c);
    return h;
}
// Keeps only the hex digits of a command's output, lower-cased, dropping separators and newlines;
// for example "AB:0c\n" becomes "ab0c".
std::string strip(std::string s) {
    std::string out;
    for (char c : s)
        if (std::isxdigit(static_cast<unsigned char>(c))) out.push_back(static_cast<char>(std::tolower(c)));
    return out;
}
}  // namespace

TEST(FileEncryptor, KeyMatchesOpensslKdf) {
    FileEncryptor fe;
    // A non-ASCII password checks that its UTF-8 bytes reach the KDF just as the shell hands them
    // to openssl.
    std::string key = fe.generate_key_from_password("pässword");
    std::string want = strip(run("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt 'pass:pässword'"
                                 " -kdfopt salt:kelmar -kdfopt iter:100000 PBKDF2"));
    // The key text must decode to the 32 raw bytes openssl derives from the same password, salt,
    // 100000 iterations and SHA-256.
    EXPECT_EQ(hex(FileEncryptor::urlsafe_b64decode(key)), want);
    // 32 bytes fill 11 Base64 groups of 4 characters, and the last group ends in one '=' pad.
    EXPECT_EQ(key.size(), 44u);  // 32 bytes, padded URL-safe Base64
    EXPECT_EQ(fe.generate_key_from_password("pässword"), key);  // same on every host

    HandlerContext ctx;
    // A salt under vxdiag.file_encryption in the context's inner configuration replaces the one
    // the openssl command uses, so the same password gives a different key.
    ctx.inner_config = Value::parse(R"({"vxdiag": {"file_encryption": {"salt": "other"}}})");
    FileEncryptor salted(&ctx);
    EXPECT_EQ(salted.salt(), "other");
    EXPECT_NE(salted.generate_key_from_password("pässword"), key);
}

TEST(FileEncryptor, DecryptsATokenBuiltWithOpenssl) {
    TempDir dir;
    FileEncryptor fe;
    // raw is the 32-byte key; the script below signs with its first 16 bytes and encrypts with its
    // last 16.
    std::string raw = FileEncryptor::urlsafe_b64decode(fe.generate_key_from_password("pw"));
    std::string sign = hex(raw.substr(0, 16)), enc = hex(raw.substr(16));
    std::string iv = "000102030405060708090a0b0c0d0e0f";
    dir.write("plain", "db_host: 10.0.0.1\n");
    // version 0x80, time stamp, IV, AES-128-CBC cipher text, HMAC-SHA256 over all of it.
    std::string script = "cd " + dir.path() +
                         " && echo 800000000065000000 | xxd -r -p > body"
                         " && echo " + iv + " | xxd -r -p >> body"
                         " && openssl enc -aes-128-cbc -K " + enc + " -iv " + iv + " -in plain >> body"
                         " && openssl dgst -sha256 -mac HMAC -macopt hexkey:" + sign + " -binary body > mac"
                         " && cat body mac | base64 -w0 | tr '+/' '-_' > config.yml.encrypted";
    // The script builds the token byte by byte with xxd and openssl, then turns standard Base64
    // into the URL-safe alphabet with tr, so decrypting it shows the format is read exactly as the
    // openssl tools write it.
    ASSERT_EQ(std::system(script.c_str()), 0);
    auto plain = fe.decrypt_file(dir.file("config.yml.encrypted"), "pw");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, "db_host: 10.0.0.1\n");
}

TEST(FileEncryptor, OpensslDecryptsOurToken) {
    TempDir dir;
    FileEncryptor fe(nullptr, IO::fake());
    // 1000 + 9 = 1009 bytes, not a multiple of 16, so the last cipher block carries padding that
    // openssl has to strip for the texts to match.
    std::string content(1000, 'q');
    content += std::string("\xff\x00 binary", 9);  // sized: the NUL and what follows are kept
    dir.write("f.bin", content);
    // Written as a stream, the token is not handed back.
    auto token = fe.encrypt_file(dir.file("f.bin"), "pw");
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(*token, "");
    std::string on_disk = TempDir::read(dir.file("f.bin.encrypted"));
    // No newline may follow the token, because the whole file is decoded as Base64 below.
    EXPECT_NE(on_disk.back(), '\n');
    struct stat st {};
    ::stat(dir.file("f.bin.encrypted").c_str(), &st);
    // The encrypted file is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string bytes = FileEncryptor::urlsafe_b64decode(on_disk);
    ASSERT_EQ(static_cast<unsigned char>(bytes[0]), 0x80);
    std::string raw = FileEncryptor::urlsafe_b64decode(fe.generate_key_from_password("pw"));
    // body is everything the HMAC covers: the token minus its last 32 bytes.
    dir.write("body", bytes.substr(0, bytes.size() - 32));
    // The cipher text starts after the 1 + 8 + 16 = 25 bytes of version, time stamp and IV, and it
    // stops before the 32-byte MAC.
    dir.write("cipher", bytes.substr(25, bytes.size() - 25 - 32));
    // With -r the digest comes first on the line, and cut keeps only that field.
    std::string mac = strip(run("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + hex(raw.substr(0, 16)) + " -r " +
                                dir.file("body") + " | cut -d' ' -f1"));
    EXPECT_EQ(mac, hex(bytes.substr(bytes.size() - 32)));
    // The IV is at bytes 9 to 24; openssl strips the padding, so the output must equal the 1009
    // input bytes, NUL included.
    std::string plain = run("openssl enc -d -aes-128-cbc -K " + hex(raw.substr(16)) + " -iv " +
                            hex(bytes.substr(9, 16)) + " -in " + dir.file("cipher"));
    EXPECT_EQ(plain, content);
}

// The file written piece by piece holds the token the whole content gives:
// sizes around the cipher's blocks, Base64's groups of three and the
// reading pieces (1 MiB).
TEST(FileEncryptor, StreamedTokenAtEverySize) {
    TempDir dir;
    FileEncryptor fe(nullptr, IO::fake());
    const std::string key = fe.generate_key_from_password("pw");
    const size_t mib = size_t(1) << 20;
    // 15, 16 and 17 straddle one cipher block, 47 and 48 straddle Base64's groups of three bytes,
    // and mib - 1 up to 3 * mib + 2 straddle the 1 MiB reading pieces.
    for (size_t size : {size_t(0), size_t(1), size_t(2), size_t(15), size_t(16), size_t(17), size_t(47), size_t(48),
                        mib - 1, mib, mib + 1, 3 * mib + 2}) {
        std::string content(size, '\0');
        // The pattern does not repeat every 256 bytes, because i / 7 keeps shifting it, so a piece
        // written twice or out of order would not match.
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
        std::string name = "f" + std::to_string(size);
        dir.write(name, content);
        ASSERT_TRUE(fe.encrypt_file(dir.file(name), "pw")) << size;
        std::string on_disk = TempDir::read(dir.file(name + ".encrypted"));
        // Each token gets its own IV, so the streamed file is compared with fernet_encrypt by
        // length and then by decrypting, not byte for byte.
        EXPECT_EQ(on_disk.size(), FileEncryptor::fernet_encrypt(key, content).size()) << size;
        EXPECT_EQ(FileEncryptor::fernet_decrypt(key, on_disk), content) << size;
    }
    // Nothing but the plain files and their companions is left.
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        ++entries;
        EXPECT_EQ(e.path().filename().string().find("partial"), std::string::npos) << e.path();
    }
    // 12 sizes, each leaving its plain file and its .encrypted companion, give 24 entries, with no
    // extra working file left.
    EXPECT_EQ(entries, 24u);
}

TEST(FileEncryptor, EncryptTwiceNeverOverwrites) {
    TempDir dir;
    CapturedIO cap;
    FileEncryptor fe(nullptr, cap.io);
    dir.write("config.yml", "a: 1\n");
    auto t1 = fe.encrypt_file(dir.file("config.yml"), "pw");
    ASSERT_TRUE(t1);
    EXPECT_NE(cap.text().find("File encrypted successfully: " + dir.file("config.yml.encrypted") +
                              ". Please remember your password"),
              std::string::npos);
    const std::string first = TempDir::read(dir.file("config.yml.encrypted"));
    // With false the token comes back in the result, and the encrypted file on disk stays as the
    // first call left it, as checked below.
    auto t2 = fe.encrypt_file(dir.file("config.yml"), "pw", false);
    ASSERT_TRUE(t2);
    EXPECT_NE(first, *t2);  // own IV per token
    EXPECT_EQ(FileEncryptor::fernet_decrypt(fe.generate_key_from_password("pw"), *t2), "a: 1\n");
    // The default call refuses because config.yml.encrypted already exists, prints both the error
    // and the failure line, and keeps the first token.
    EXPECT_FALSE(fe.encrypt_file(dir.file("config.yml"), "pw"));
    std::string out = cap.text();
    EXPECT_NE(out.find("Error: Encrypted file '" + dir.file("config.yml.encrypted") +
                       "' already exists. Please backup it first"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Encryption failed: Encrypted file"), std::string::npos) << out;
    EXPECT_EQ(TempDir::read(dir.file("config.yml.encrypted")), first);
    // A missing source is reported through the output and a false result rather than thrown.
    EXPECT_FALSE(fe.encrypt_file(dir.file("missing.yml"), "pw"));
    EXPECT_NE(cap.text().find("Encryption failed: File '" + dir.file("missing.yml") + "' does not exist"),
              std::string::npos);
}

TEST(FileEncryptor, DecryptFailuresAreReported) {
    TempDir dir;
    CapturedIO cap;
    FileEncryptor fe(nullptr, cap.io);
    dir.write("config.yml", "secret: x\n");
    ASSERT_TRUE(fe.encrypt_file(dir.file("config.yml"), "pw"));
    std::string enc = dir.file("config.yml.encrypted");
    const std::string token = TempDir::read(enc);

    EXPECT_FALSE(fe.decrypt_file(enc, "wrong"));
    EXPECT_NE(cap.text().find("Decryption failed: the password is wrong or the file was altered"), std::string::npos);

    struct Case {
        std::string name, content, msg;
    };
    std::string altered = token;
    // Flipping between A and B is sure to change the character whatever it was; the token for
    // these 10 bytes is 73 bytes, or 100 Base64 characters, so position 60 lies inside the data
    // and the text still decodes.
    altered[60] = altered[60] == 'A' ? 'B' : 'A';
    const Case cases[] = {
        {"altered.encrypted", altered, "altered"},
        {"truncated.encrypted", token.substr(0, token.size() - 8), "damaged or truncated"},
        {"short.encrypted", token.substr(0, 40), "damaged or truncated"},
        {"garbage.encrypted", "not a token!", "damaged or truncated"},
        {"empty.encrypted", "", "damaged or truncated"},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh capture, so its message is matched only against what that case
        // printed.
        CapturedIO own;
        fe.set_stdio(own.io);
        dir.write(c.name, c.content);
        EXPECT_FALSE(fe.decrypt_file(dir.file(c.name), "pw")) << c.name;
        EXPECT_NE(own.text().find("Decryption failed: "), std::string::npos) << c.name << own.text();
        EXPECT_NE(own.text().find(c.msg), std::string::npos) << c.name << own.text();
    }
    fe.set_stdio(cap.io);
    // An editor's trailing newline does not spoil the token.
    dir.write("nl.encrypted", token + "\n");
    EXPECT_TRUE(fe.decrypt_file(dir.file("nl.encrypted"), "pw"));

    // The content is a valid token, yet a name without the .encrypted suffix is refused.
    dir.write("plain.txt", token);
    EXPECT_FALSE(fe.decrypt_file(dir.file("plain.txt"), "pw"));
    EXPECT_NE(cap.text().find("Error: File '" + dir.file("plain.txt") + "' is not an encrypted file"),
              std::string::npos);
    EXPECT_FALSE(fe.decrypt_file(dir.file("none.encrypted"), "pw"));
    EXPECT_NE(cap.text().find("Decryption failed: Encrypted file '" + dir.file("none.encrypted") + "' does not exist"),
              std::string::npos);

    // Saving refuses to replace the plain file, then writes it once it is gone.
    EXPECT_FALSE(fe.decrypt_file(enc, "pw", true));
    EXPECT_NE(cap.text().find("Error: Decrypted file '" + dir.file("config.yml") + "' already exists"),
              std::string::npos);
    fs::remove(dir.file("config.yml"));
    EXPECT_TRUE(fe.decrypt_file(enc, "pw", true));
    EXPECT_EQ(TempDir::read(dir.file("config.yml")), "secret: x\n");
}

TEST(FileEncryptor, CheckEncryptFile) {
    TempDir dir;
    CapturedIO cap;
    FileEncryptor fe(nullptr, cap.io);
    dir.write("c.yml", "a: 1\n");
    fe.encrypt_file(dir.file("c.yml"), "pw");
    // check_encrypt_file decrypts the encrypted file and compares the result with the plain file:
    // it fails once the plain file changes, with a wrong password, and when the plain file is
    // missing.
    EXPECT_TRUE(fe.check_encrypt_file(dir.file("c.yml"), dir.file("c.yml.encrypted"), "pw"));
    EXPECT_NE(cap.text().find("The file, password, and encrypted file maintain consistency."), std::string::npos);
    dir.write("c.yml", "a: 2\n");
    EXPECT_FALSE(fe.check_encrypt_file(dir.file("c.yml"), dir.file("c.yml.encrypted"), "pw"));
    EXPECT_NE(cap.text().find(dir.file("c.yml") + " and " + dir.file("c.yml.encrypted") + " is not same"),
              std::string::npos);
    EXPECT_FALSE(fe.check_encrypt_file(dir.file("c.yml"), dir.file("c.yml.encrypted"), "bad"));
    EXPECT_FALSE(fe.check_encrypt_file(dir.file("gone.yml"), dir.file("c.yml.encrypted"), "pw"));
    EXPECT_NE(cap.text().find("Check encrypt file failed: "), std::string::npos);
}

// A file encrypted by an earlier release still decrypts, saved or shown.
TEST(FileEncryptor, DecryptsAnEarlierFile) {
    // Fixture files are read from the directory that the VXDIAG_FIXTURES macro names.
    const std::string fixtures = std::string(VXDIAG_FIXTURES) + "/file_crypto/";
    const std::string plain = TempDir::read(fixtures + "config.yml");
    TempDir dir;
    dir.write("config.yml.encrypted", TempDir::read(fixtures + "config.yml.encrypted"));
    FileEncryptor fe(nullptr, IO::fake());
    EXPECT_EQ(fe.decrypt_file(dir.file("config.yml.encrypted"), "fixture-key"), plain);
    EXPECT_TRUE(fe.check_encrypt_file(fixtures + "config.yml", dir.file("config.yml.encrypted"), "fixture-key"));
    std::string shown;
    EXPECT_TRUE(fe.decrypt_file_to(dir.file("config.yml.encrypted"), "fixture-key",
                                   [&](std::string_view b) { shown += b; }));
    EXPECT_EQ(shown, plain);
    // Saving returns an empty string and writes the plain file under the encrypted name without
    // its .encrypted suffix.
    EXPECT_EQ(fe.decrypt_file(dir.file("config.yml.encrypted"), "fixture-key", true), "");
    EXPECT_EQ(TempDir::read(dir.file("config.yml")), plain);
}

// Decryption reads the token in pieces: tokens of the whole-content encoder
// at sizes around the cipher's blocks, Base64's groups and the 1 MiB reading
// pieces decrypt, are shown in more than one piece when large, and a token
// cut, altered or under a wrong key at any of those places fails with
// nothing written and nothing shown.
TEST(FileEncryptor, StreamedDecryptionVerifiesBeforeAnyOutput) {
    TempDir dir;
    CapturedIO cap;
    FileEncryptor fe(nullptr, cap.io);
    const std::string key = fe.generate_key_from_password("pw");
    const size_t mib = size_t(1) << 20;
    for (size_t size : {size_t(0), size_t(15), size_t(16), size_t(17), size_t(785), size_t(786), size_t(787),
                        mib - 1, mib, mib + 1, 3 * mib + 5}) {
        SCOPED_TRACE(size);
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
        // Tokens come from the whole-content encoder, so reading in pieces is checked against
        // tokens that were not written in pieces.
        const std::string token = FileEncryptor::fernet_encrypt(key, content);
        const std::string name = "f" + std::to_string(size);
        dir.write(name + ".encrypted", token);
        std::string shown;
        size_t pieces = 0;
        ASSERT_TRUE(fe.decrypt_file_to(dir.file(name + ".encrypted"), "pw", [&](std::string_view b) {
            shown += b;
            ++pieces;
        }));
        EXPECT_EQ(shown, content);
        // Above 2 MiB the content has to arrive in more than one callback, so it is not gathered
        // whole before being handed out.
        if (size > 2 * mib) EXPECT_GT(pieces, 1u);
        ASSERT_EQ(fe.decrypt_file(dir.file(name + ".encrypted"), "pw", true), "");
        EXPECT_EQ(TempDir::read(dir.file(name)), content);
        EXPECT_TRUE(fe.check_encrypt_file(dir.file(name), dir.file(name + ".encrypted"), "pw"));
        fs::remove(dir.file(name));

        std::string altered = token;
        // A character 50 from the end falls in the bytes the MAC covers, so the Base64 stays well
        // formed and only verification can catch the change.
        altered[token.size() - 50] = altered[token.size() - 50] == 'A' ? 'B' : 'A';
        // The cuts drop one whole group of four characters, stop at a group boundary about
        // halfway, or leave a length that is not a multiple of four, and a space is not Base64:
        // all are reported as damage, while the altered token decodes and fails verification.
        const std::pair<std::string, std::string> bad[] = {
            {token.substr(0, token.size() - 4), "damaged or truncated"},
            {token.substr(0, token.size() / 2 / 4 * 4), "damaged or truncated"},
            {token.substr(0, token.size() - 1), "damaged or truncated"},
            {token.substr(0, 40) + " " + token.substr(40), "damaged or truncated"},
            {altered, "the password is wrong or the file was altered"},
        };
        for (const auto& [text, message] : bad) {
            CapturedIO own;
            fe.set_stdio(own.io);
            dir.write(name + ".encrypted", text);
            EXPECT_FALSE(fe.decrypt_file(dir.file(name + ".encrypted"), "pw", true));
            EXPECT_NE(own.text().find("Decryption failed: "), std::string::npos) << own.text();
            EXPECT_NE(own.text().find(message), std::string::npos) << own.text();
            // The callback must never run, because verification has to finish before the first
            // byte is handed out.
            EXPECT_FALSE(fe.decrypt_file_to(dir.file(name + ".encrypted"), "pw",
                                            [&](std::string_view) { ADD_FAILURE() << "shown before verified"; }));
            dir.write(name, content);
            // The damaged token must not be judged equal to the correct plain content either.
            EXPECT_FALSE(fe.check_encrypt_file(dir.file(name), dir.file(name + ".encrypted"), "pw"));
            fs::remove(dir.file(name));
            fe.set_stdio(cap.io);
        }
        dir.write(name + ".encrypted", token);
        EXPECT_FALSE(fe.decrypt_file(dir.file(name + ".encrypted"), "wrong", true));
        // Only the encrypted files are left: no plain file, whole or partial.
        for (const auto& e : fs::directory_iterator(dir.path()))
            EXPECT_NE(e.path().extension(), "") << e.path();
    }
    // A plain file longer than the decrypted content is not the same.
    dir.write("g.encrypted", FileEncryptor::fernet_encrypt(key, "abc"));
    // The plain file holds the 3 decrypted bytes plus one more, so matching a prefix is not
    // enough.
    dir.write("g", "abcd");
    EXPECT_FALSE(fe.check_encrypt_file(dir.file("g"), dir.file("g.encrypted"), "pw"));
}

TEST(FileEncryptor, UrlsafeBase64) {
    // The bytes \xfb\xff encode to "-_8=", which shows '-' and '_' where standard Base64 uses '+'
    // and '/'.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "-_8="}};
    for (const auto& [plain, text] : cases) {
        EXPECT_EQ(FileEncryptor::urlsafe_b64encode(plain), text);
        if (!text.empty()) {
            EXPECT_EQ(FileEncryptor::urlsafe_b64decode(text), plain);
        }
    }
    // Refused: a pad too short, a lone character with three pads, '+' from the standard alphabet,
    // data after a pad, pads alone, and a space inside.
    for (const char* bad : {"Zg=", "Z===", "Zm9v+A==", "Zg=a", "====", "Zm 9v"})
        EXPECT_THROW(FileEncryptor::urlsafe_b64decode(bad), InvalidToken) << bad;
}

}  // namespace file_encryptor_test
