// Made by make_signature_fixtures.sh with minisign 0.11; rerun it to make new ones.
#pragma once
#include <string_view>

namespace nimbra::signature_fixtures {
using namespace std::string_view_literals;

// the .pub file
inline constexpr std::string_view key_pub =
    "untrusted comment: minisign public key 25C8DD6B06A9A0F\n"
    "RWQPmmqw1o1cAjDiTnmwnX1lj5CXaORsdQjXD4EshNfm+qowKghRTxqK\n"sv;
// as minisign printed it
inline constexpr std::string_view key_id_in_comment =
    "25C8DD6B06A9A0F"sv;
inline constexpr std::string_view other_key_pub =
    "untrusted comment: minisign public key 9C26503D0A9559FF\n"
    "RWT/WZUKPVAmnF0oJLo98FDV+Po1UYCz6XCULrQc4eT1TSLy4jxtSyla\n"sv;
inline constexpr std::string_view file =
    "MZ\220\000\003 nimbra test installer\015\n"
    "\377"sv;
inline constexpr std::string_view other_file =
    "another installer\n"sv;
// minisign -S
inline constexpr std::string_view prehashed_sig =
    "untrusted comment: signature from minisign secret key\n"
    "RUQPmmqw1o1cAoH/lBGWmw7K+rOrY0y6cT8UsBCIOcRLEC0MyDikaLmk5yxjNZ7Xca9u18DZylHv9FypoY6tuNZYdgi1nXvAFgQ=\n"
    "trusted comment: nimbra 1.2.3 windows-x86_64\n"
    "7uOTYjDcoI8W4HSogFz0ujjksSJOtBdOsfEQyP2yUghYL8bBWLEGHfx1d9zieJoLFxL/ErExlKRXu5sGzv01BQ==\n"sv;
// minisign -S -l
inline constexpr std::string_view legacy_sig =
    "untrusted comment: signature from minisign secret key\n"
    "RWQPmmqw1o1cAn1il+quQITAiaC+Q8Cp46BjaxdyTyZDC+eoO+K2W33yAWOB++LtKR6mC8UClg0hmfNOG79YlhJWwDI7u1Ogsg4=\n"
    "trusted comment: nimbra 1.2.3 legacy\n"
    "PgPgmegRyszoFEJNSWxsg09id5F0sEoK493AvtBFiEw6fnGOK60+ZaEqpVknFLGSnDrpoNXFP5jlwBt16Z/jDA==\n"sv;
// file signed by the other key
inline constexpr std::string_view other_key_sig =
    "untrusted comment: signature from minisign secret key\n"
    "RUT/WZUKPVAmnIzcEqCDrqf/e4jvJq5FX2KaxbDeahDk05BGysO5qTx4bKdh72bepPKQNs20ug7TZh03DrBliepI86jW5WAgGAQ=\n"
    "trusted comment: nimbra 1.2.3 windows-x86_64\n"
    "zMGbIAdLR+P7zT9dO7fARqpX9iP63fEti4BzPYN7LESH6gN7P6wovnz7vU9mDkW8/1LbbYrjEh43V5wp/tXsCg==\n"sv;
// other_key_sig with key_pub's id put in
inline constexpr std::string_view forged_id_sig =
    "untrusted comment: signature from minisign secret key\n"
    "RUQPmmqw1o1cAozcEqCDrqf/e4jvJq5FX2KaxbDeahDk05BGysO5qTx4bKdh72bepPKQNs20ug7TZh03DrBliepI86jW5WAgGAQ=\n"
    "trusted comment: nimbra 1.2.3 windows-x86_64\n"
    "zMGbIAdLR+P7zT9dO7fARqpX9iP63fEti4BzPYN7LESH6gN7P6wovnz7vU9mDkW8/1LbbYrjEh43V5wp/tXsCg==\n"sv;
// other_file signed by key_pub's key
inline constexpr std::string_view other_file_sig =
    "untrusted comment: signature from minisign secret key\n"
    "RUQPmmqw1o1cAo4XR14uXd/gzkcF8Cz8AqLqjGNzraybkhk0RWb9shCWWGryU50vlerTA2yADpdro484xLKEc+tFCyPPEmsR0gU=\n"
    "trusted comment: nimbra 1.2.3 windows-x86_64\n"
    "jXHqVR4HAl3ycyl2oOAeJbZsKh/xr5JTNzk1C5fGubIju6ozDPAGFF4/gzF2GZqtscDUtBnuNYodPMbdailYAA==\n"sv;

}  // namespace nimbra::signature_fixtures
