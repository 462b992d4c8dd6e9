# Set-up of the engine-against-reference test (a CTest fixture): runs the
# PyTorch reference with the build machine's Python and leaves its results
# in OUT for the test program to read. The test program itself starts no
# process, so it runs the same way natively and under Wine.
#
#   cmake -DPYTHON=... -DHELPER=... -DMANIFEST=... -DIMAGE=... -DSIZE=224 -DOUT=dir -P prepare_reference.cmake
#
# Without PyTorch the folder receives skip.txt (the test is skipped, saying
# why); any other failure fails this set-up, and with it the test.
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
execute_process(COMMAND ${PYTHON} ${HELPER} check
                OUTPUT_VARIABLE check ERROR_VARIABLE check RESULT_VARIABLE rc)
if(rc EQUAL 3)
  file(WRITE ${OUT}/skip.txt "${PYTHON} cannot import torch (Debian's python3-torch): ${check}")
  return()
elseif(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PYTHON} cannot import cv2 or numpy (Debian's python3-opencv, python3-numpy): ${check}")
endif()
if(NOT EXISTS ${IMAGE})
  message(FATAL_ERROR "the photograph ${IMAGE} is missing (Debian's opencv-doc)")
endif()
execute_process(COMMAND ${PYTHON} ${HELPER} run --manifest ${MANIFEST} --image ${IMAGE} --size ${SIZE} --out ${OUT}
                OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
message("${out}")
if(NOT rc EQUAL 0)
  file(REMOVE_RECURSE ${OUT})
  message(FATAL_ERROR "the reference failed: ${out}")
endif()
file(WRITE ${OUT}/summary.txt "${out}")
