"""nimbra-stamp links the program's text and platform layers and nothing of
its network: no OpenSSL, zlib, Asio or Boost.JSON, no http/json/channel
layer. A library that creeps back onto its link line shows as a needed
shared library or as one of its symbols, and fails this test."""
import argparse
import re
import subprocess
import sys
import unittest

ARGS = None

# Shared libraries the tool must not need.
NEEDED = re.compile(r"^(libssl|libcrypto|libz|libboost_json)\.so")
# Symbols (demangled) that only the network layers or their libraries bring.
SYMBOLS = re.compile(
    r"^(SSL_|EVP_|OPENSSL_|ERR_|inflate|deflate|zlibVersion)"
    r"|boost::asio::|boost::json::|boost::urls::"
    r"|nimbra::(http|json|channel|installer|state)::"
    r"|^nimbra_tls_library$")


def run(*command):
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout


class LinkLine(unittest.TestCase):
    def test_needs_no_network_library(self):
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", run("readelf", "-d", ARGS.stamp))
        self.assertIn("libc.so.6", needed)  # the tool was read at all
        self.assertEqual([n for n in needed if NEEDED.match(n)], [])

    def test_holds_no_network_symbol(self):
        names = []
        for args in (["nm", "-C"], ["nm", "-C", "-D"]):
            for line in run(*args, ARGS.stamp).splitlines():
                # "ADDRESS TYPE NAME" or, for undefined ones, "TYPE NAME".
                parts = line.split(None, 2) if line[:1].strip() else line.split(None, 1)
                if parts:
                    names.append(parts[-1])
        self.assertTrue(any(n.startswith("nimbra::") for n in names), "no symbols read")
        self.assertEqual(sorted({n for n in names if SYMBOLS.search(n)}), [])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--stamp", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])
