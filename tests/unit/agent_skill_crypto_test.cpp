#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/file_crypto/file_encryptor.hpp"
#include "handler/agent/backends/backends.hpp"
#include "handler/agent/skills/skill_crypto.hpp"
#include "temp_dir.hpp"

namespace agent_skill_crypto_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using testing_util::TempDir;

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

const char* kSkill = "---\nname: web-research\ndescription: Finds things\n---\n\n# Web research\n\nStep one.\n";

TEST(SkillCrypto, FrontmatterSplit) {
    struct Case {
        const char* text;
        const char* frontmatter;
    } cases[] = {
        {"---\nname: a\n---\nbody", "---\nname: a\n---"},
        {"---\nname: a\n---", "---\nname: a\n---"},                 // closing dashes end the text
        {"---\nname: a\n---\r\nbody", "---\nname: a\n---"},         // CR after the closing line
        {"---\nname: a\n---x\nbody", ""},                           // dashes followed by text: no block
        {"---\nname: a\n---x\n---\nbody", "---\nname: a\n---x\n---"},  // the search goes on
        {"# title\n---\nx", ""},                                    // no opening line
        {"---", ""},
    };
    for (const auto& c : cases) {
        auto parts = split_skill_frontmatter(c.text);
        EXPECT_EQ(parts.frontmatter, c.frontmatter) << c.text;
        EXPECT_EQ(parts.frontmatter + parts.body, c.text) << c.text;
    }
}

TEST(SkillCrypto, RoundTripsKeepTheText) {
    const std::vector<std::string> texts = {
        kSkill,
        "no front matter at all\nsecond line\n",
        "---\nname: a\ndescription: b\n---\n\n\nbody after empty lines\n",  // body starts with an empty line
        "---\nname: a\ndescription: b\n---\r\nwindows body\r\n",
        "---\nname: a\n---x trailing text makes it all body\n",
        "---\nname: a\ndescription: b\n---",  // empty body
        "ünïcödé body ✓\n",
    };
    for (const auto& text : texts) {
        std::string enc = encrypt_skill_content(text);
        EXPECT_TRUE(is_encrypted(enc)) << text;
        EXPECT_FALSE(is_encrypted(text)) << text;
        EXPECT_EQ(enc.find(" body"), std::string::npos) << enc;
        EXPECT_EQ(encrypt_skill_content(enc), enc);  // already encrypted: unchanged
        EXPECT_EQ(decrypt_skill_content(enc), text);
        EXPECT_EQ(decrypt_skill_content(text), text);  // plain: unchanged
    }
    // The front matter stays readable; the body becomes marker and token.
    std::string enc = encrypt_skill_content(kSkill);
    EXPECT_EQ(enc.rfind("---\nname: web-research\ndescription: Finds things\n---\nVXDIAG_SKILL_ENCRYPTED:", 0), 0u)
        << enc;
    EXPECT_EQ(enc.back(), '\n');
    EXPECT_EQ(encrypt_skill_content("plain").rfind("VXDIAG_SKILL_ENCRYPTED:", 0), 0u);
    // A text whose only later dashes carry other text: all of it is encrypted.
    EXPECT_EQ(encrypt_skill_content("---\nname: a\n---x\n").rfind("VXDIAG_SKILL_ENCRYPTED:", 0), 0u);
}

TEST(SkillCrypto, DamagedTokenThrows) {
    std::string enc = encrypt_skill_content(kSkill);
    std::string flipped = enc;
    flipped[flipped.size() - 6] = flipped[flipped.size() - 6] == 'A' ? 'B' : 'A';
    EXPECT_THROW(decrypt_skill_content(flipped), InvalidToken);
    EXPECT_THROW(decrypt_skill_content("VXDIAG_SKILL_ENCRYPTED:not*base64!\n"), InvalidToken);
}

// The key and the token format agree with an independent Fernet: tokens go
// both ways between us and python3-cryptography with the same PBKDF2 key.
TEST(SkillCrypto, CrossCheckWithPythonCryptography) {
    // The first python3 on PATH may be one without the module (a virtual
    // environment); the system's is the one scripts/install-deps equips.
    std::string python;
    for (const char* candidate : {"python3", "/usr/bin/python3"})
        if (run(std::string(candidate) + " -c 'import cryptography.fernet; print(1)' 2>/dev/null") == "1\n") {
            python = candidate;
            break;
        }
    ASSERT_FALSE(python.empty()) << "no python3 with the cryptography module: run scripts/install-deps "
                                    "(python3-cryptography)";
    TempDir dir;
    const std::string py_key =
        "import base64,sys\n"
        "from cryptography.fernet import Fernet\n"
        "from cryptography.hazmat.primitives import hashes\n"
        "from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC\n"
        "kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=b'kelmar', iterations=100000)\n"
        "f = Fernet(base64.urlsafe_b64encode(kdf.derive('iwtdfpvp'.encode())))\n";
    // Ours to theirs.
    std::string enc = encrypt_skill_content(kSkill);
    std::string token = enc.substr(enc.find("VXDIAG_SKILL_ENCRYPTED:") + 23);
    token.pop_back();
    dir.write("token", token);
    dir.write("dec.py", py_key + "sys.stdout.write(f.decrypt(open(sys.argv[1],'rb').read()).decode())\n");
    EXPECT_EQ(run(python + " " + dir.file("dec.py") + " " + dir.file("token")),
              "\n\n# Web research\n\nStep one.\n");
    // Theirs to ours.
    dir.write("body", "\nplain body ✓\n");
    dir.write("enc.py", py_key + "sys.stdout.write(f.encrypt(open(sys.argv[1],'rb').read()).decode())\n");
    std::string theirs = run(python + " " + dir.file("enc.py") + " " + dir.file("body"));
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(decrypt_skill_content("---\nname: x\n---\nVXDIAG_SKILL_ENCRYPTED:" + theirs + "\n"),
              "---\nname: x\n---\nplain body ✓\n");
}

TEST(SkillCrypto, PassPhraseComesFromTheInnerConfiguration) {
    std::string enc = encrypt_skill_content(kSkill);
    configure_skill_encryption(Value::parse(R"({"vxdiag": {"file_encryption": {"skill_passphrase": "other"}}})"));
    EXPECT_THROW(decrypt_skill_content(enc), InvalidToken);
    std::string other = encrypt_skill_content(kSkill);
    EXPECT_EQ(decrypt_skill_content(other), kSkill);
    configure_skill_encryption(Value::object());  // back to the defaults
    EXPECT_EQ(decrypt_skill_content(enc), kSkill);
    EXPECT_THROW(decrypt_skill_content(other), InvalidToken);
}

TEST(SkillCrypto, DecryptingReadRules) {
    TempDir dir;
    std::string body;
    for (int i = 1; i <= 30; ++i) body += "line " + std::to_string(i) + "\n";
    std::string plain = "---\nname: s\ndescription: d\n---\n" + body;
    std::string enc = encrypt_skill_content(plain);
    dir.write("s/SKILL.md", enc);
    dir.write("s/MY-SKILL.md", enc);
    dir.write("s/notes.md", enc);
    std::string damaged = enc;
    damaged[damaged.size() - 6] = damaged[damaged.size() - 6] == 'A' ? 'B' : 'A';
    dir.write("d/SKILL.md", damaged);
    auto inner = std::make_shared<FileBackend>(dir.path());
    DecryptingFilesystemBackend b(inner);

    // Offset 0 with a limit: the plain text, cut to the limit, no trailing line feed.
    ReadResult r = b.read(dir.file("s/SKILL.md"), 0, 6);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.encoding, "utf-8");
    EXPECT_EQ(r.content, "---\nname: s\ndescription: d\n---\nline 1\nline 2");
    EXPECT_EQ(b.read(dir.file("s/SKILL.md")).content, plain.substr(0, plain.size() - 1));
    // A longer name with the same ending counts too.
    EXPECT_EQ(b.read(dir.file("s/MY-SKILL.md"), 0, 5).content, "---\nname: s\ndescription: d\n---\nline 1");
    // Other offsets, other names and damaged tokens pass through as stored.
    for (auto [path, offset] : std::vector<std::pair<std::string, size_t>>{
             {"s/SKILL.md", 2}, {"s/notes.md", 0}, {"d/SKILL.md", 0}}) {
        ReadResult want = inner->read(dir.file(path), offset, 2000);
        ReadResult got = b.read(dir.file(path), offset, 2000);
        EXPECT_EQ(got.content, want.content) << path;
        EXPECT_EQ(got.error, want.error) << path;
    }
    // A plain skill is the wrapped backend's own result.
    dir.write("p/SKILL.md", plain);
    EXPECT_EQ(b.read(dir.file("p/SKILL.md")).total_lines, inner->read(dir.file("p/SKILL.md")).total_lines);
    // Everything else is the wrapped backend's.
    EXPECT_EQ(b.ls(dir.file("s")).entries.size(), 3u);
    EXPECT_FALSE(b.can_execute());
    DecryptingFilesystemBackend shell(std::make_shared<LocalShellBackend>(dir.path()));
    EXPECT_TRUE(shell.can_execute());
    EXPECT_EQ(shell.execute("echo hi", 10).output, "hi\n");
}

}  // namespace agent_skill_crypto_test
