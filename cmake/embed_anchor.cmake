# cmake -DPEM=<certificate> -DOUT=<source> -P embed_anchor.cmake
file(READ "${PEM}" pem)
if(NOT pem MATCHES "-----BEGIN CERTIFICATE-----")
  message(FATAL_ERROR "${PEM} holds no PEM certificate")
endif()
file(WRITE "${OUT}.tmp"
  "#include \"trust_anchor/trust_anchor.h\"\n\n"
  "namespace installer::host {\n\n"
  "std::string_view TrustAnchorPem() {\n"
  "  return R\"pem(${pem})pem\";\n"
  "}\n\n"
  "}  // namespace installer::host\n")
file(RENAME "${OUT}.tmp" "${OUT}")
