# The certificate signed code must chain to ("anchor apple generic"). Production builds name
# the publisher's anchor here; the default is a placeholder that no released key chains to.
set(VELMORA_TRUST_ANCHOR "${PROJECT_SOURCE_DIR}/cmake/production_anchor.pem"
    CACHE FILEPATH "PEM certificate compiled in as the code-signature trust anchor")

# velmora_anchor_source(<output .cc> <pem>): generates, at build time, the definition of
# host::TrustAnchorPem() holding the certificate of <pem>.
function(velmora_anchor_source output pem)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DPEM=${pem} -DOUT=${output}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_anchor.cmake
    DEPENDS ${pem} ${PROJECT_SOURCE_DIR}/cmake/embed_anchor.cmake
    COMMENT "Compiling in the trust anchor ${pem}")
endfunction()
