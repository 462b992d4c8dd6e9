# Engine against the PyTorch reference (test_reference.cpp).
#
# Include after the loop that creates the engine_test_* targets. The test
# must run the engine and the reference on the same weights whatever
# manifest the library was built with, so it makes its own copy of the
# seeded placeholder manifest and compiles it into its own tables under the
# symbol ReferenceModel; the PyTorch reference reads the same manifest file.
if(TARGET engine_test_reference)
  set(_vq_ref_dir ${CMAKE_CURRENT_BINARY_DIR}/reference)
  set(_vq_ref_manifest ${_vq_ref_dir}/placeholder.vqm)
  set(_vq_ref_tables ${_vq_ref_dir}/ReferenceModel.cpp)
  set(_vq_model_dir ${CMAKE_SOURCE_DIR}/tools/model)
  set(_vq_ref_helper ${CMAKE_CURRENT_SOURCE_DIR}/reference_helper.py)

  add_custom_command(
    OUTPUT ${_vq_ref_manifest}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_vq_ref_dir}
    COMMAND ${Python3_EXECUTABLE} ${_vq_model_dir}/make_placeholder.py ${_vq_ref_manifest}
    DEPENDS ${_vq_model_dir}/make_placeholder.py ${_vq_model_dir}/netdef.py ${_vq_model_dir}/manifest.py
    COMMENT "Writing the placeholder manifest of the reference test")
  add_custom_command(
    OUTPUT ${_vq_ref_tables}
    COMMAND ${Python3_EXECUTABLE} ${_vq_model_dir}/gen_model.py --manifest ${_vq_ref_manifest}
            --out ${_vq_ref_tables} --symbol ReferenceModel --label "placeholder weights of the reference test"
    DEPENDS ${_vq_ref_manifest} ${_vq_model_dir}/gen_model.py ${_vq_model_dir}/netdef.py
            ${_vq_model_dir}/manifest.py
    COMMENT "Compiling the reference test's placeholder tables")
  set_source_files_properties(${_vq_ref_tables} PROPERTIES GENERATED TRUE COMPILE_OPTIONS "-O0;-fno-sanitize=all")

  target_sources(engine_test_reference PRIVATE ${_vq_ref_tables})
  set(_vq_ref_image /usr/share/doc/opencv-doc/examples/data/messi5.jpg)
  set(_vq_ref_data ${_vq_ref_dir}/results)
  target_compile_definitions(engine_test_reference PRIVATE
    VQ_REFERENCE_TABLES=1
    VQ_REFERENCE_DATA="${_vq_ref_data}")

  # The reference runs on the build machine's Python before the test (also
  # when the test program runs under Wine, which cannot start it).
  add_test(NAME engine_reference_data
           COMMAND ${CMAKE_COMMAND} -DPYTHON=${Python3_EXECUTABLE} -DHELPER=${_vq_ref_helper}
                   -DMANIFEST=${_vq_ref_manifest} -DIMAGE=${_vq_ref_image} -DSIZE=224 -DOUT=${_vq_ref_data}
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/prepare_reference.cmake)
  set_tests_properties(engine_reference_data PROPERTIES FIXTURES_SETUP engine_reference TIMEOUT 600)
  gtest_discover_tests(engine_test_reference DISCOVERY_TIMEOUT 60
                       PROPERTIES FIXTURES_REQUIRED engine_reference)
endif()
