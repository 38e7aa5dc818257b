// Made by make_signature_fixtures.sh with minisign 0.11; rerun it to make new ones.
#pragma once
#include <string_view>

namespace nimbra::signature_fixtures {
using namespace std::string_view_literals;

// the .pub file
inline constexpr std::string_view key_pub =
    "untrusted comment: minisign public key 9FEB7341FC88E48\n"
    "RWRIjsgfNLf+CTTg3Cc7i+I6eG8wwUq6y14KKM+X7efU17n48NuN0GJy\n"sv;
// as minisign printed it
inline constexpr std::string_view key_id_in_comment =
    "9FEB7341FC88E48"sv;
// A second key, for signatures that key_pub's key did not make; the hex at the end of its comment
// line is what the tests take as its id text, compared against the id text parsed from the key.
inline constexpr std::string_view other_key_pub =
    "untrusted comment: minisign public key 2005B3E74CDD7E3C\n"
    "RWQ8ft1M57MFIJxgXiX+pobMUvE3bCXv/o7jz00a+ueJ7hYxuUyl/cZx\n"sv;
// Holds a NUL, a carriage return before its newline and a final 0xFF byte. Any step that treated
// it as text, by trimming line ends, stopping at NUL or repairing UTF-8, would change what is
// hashed and make the fixtures' signatures fail.
inline constexpr std::string_view file =
    "MZ\220\000\003 nimbra test installer\015\n"
    "\377"sv;
// other_file_sig signs these bytes with key_pub's key, so checking that signature against file
// shares the key id and has to fail on the bytes alone.
inline constexpr std::string_view other_file =
    "another installer\n"sv;
// minisign -S
inline constexpr std::string_view prehashed_sig =
    "untrusted comment: signature from minisign secret key\n"
    "RURIjsgfNLf+CUmpcEkmNtGGa7TRrzUZ+T+FzVvpP/Pbbj00dLWgL074H7i4EuMEjUOVywF3MX2LiDRYKHT5nPRFCenBx3o1GAY=\n"
    "trusted comment: nimbra 1.2.3 windows-x86_64\n"
    "Jk4cQJOl5WrD4ACmIxBoydb1qCCuBSONElU0EftEJkG6oNgzV7q8Fyji8jjRhQtNWPy8wbVsikqy4N4G0jjTCA==\n"sv;
// minisign -S -l
inline constexpr std::string_view legacy_sig =
    "untrusted comment: signature from minisign secret key\n"
    "RWRIjsgfNLf+CfM12CAqgEL3Ppi33/7uDWJ/e3BYVErE2ivDMXD9/mbBecOeCQZEklLoKCT9lqMYFGxNwXzoiopbRN5B46QrYgM=\n"
    "trusted comment: nimbra 1.2.3 legacy\n"
    "7dTK6ttW0bidNjkv0KMBf4o+0MBxM3RxLd4nPnI7cveXpE/EtVGUtbNo26NrbXG2o0n1YlWrWunNK1/sJJWxDA==\n"sv;
// file signed by the other key
inline constexpr std::string_view other_key_sig =
    "untrusted comment: signature from minisign secret key\n"
    "RUQ8ft1M57MFIKEVMaSDJz9C9qfHfY0vhznCvYICNFE5cKCICvdQdNXMNgN/DaYuRvauwf0Zhh+i1z2k5zrC5EsHDkO4XndI/Q0=\n"
    "trusted comment: nimbra 1.2.3 windows-x86_64\n"
    "RA86gJjKPacgE2leCDRwyURLYlCvSGU+lIQkVjgCK1suoDG093HUNe9eKVFRNOs0Jaf4uc7XVkUtPHD37VlACw==\n"sv;
// other_key_sig with key_pub's id put in
inline constexpr std::string_view forged_id_sig =
    "untrusted comment: signature from minisign secret key\n"
    "RURIjsgfNLf+CaEVMaSDJz9C9qfHfY0vhznCvYICNFE5cKCICvdQdNXMNgN/DaYuRvauwf0Zhh+i1z2k5zrC5EsHDkO4XndI/Q0=\n"
    "trusted comment: nimbra 1.2.3 windows-x86_64\n"
    "RA86gJjKPacgE2leCDRwyURLYlCvSGU+lIQkVjgCK1suoDG093HUNe9eKVFRNOs0Jaf4uc7XVkUtPHD37VlACw==\n"sv;
// other_file signed by key_pub's key
inline constexpr std::string_view other_file_sig =
    "untrusted comment: signature from minisign secret key\n"
    "RURIjsgfNLf+CfnnvEK/TF20Zt5TNPGvR02XQykMSOrnI1w6AfVVmfIJNYTLvKkxetW+2c0ojbJt6IP58xKkvW5ULBg+0D2lxw0=\n"
    "trusted comment: nimbra 1.2.3 windows-x86_64\n"
    "1upMXyrT5SI56+y4pbxD1CE7SBiHFOuzHoEVDhhRYRqBW/L6Ai9/5vfh/Vdl0HbzUwiVnfVi/b07e/2CiIXSCw==\n"sv;

}  // namespace nimbra::signature_fixtures
