# The fuzz entries, each fuzz/<name>.cpp with its seed corpus in fuzz/corpus/<name>/.
set(QVK_FUZZ_TARGETS
  request_route
  body_json
  request_headers
  users_json
  normalise_repo
  nvidia_smi_lines
  content_length_probe
  repo_listing
)
