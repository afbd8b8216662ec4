# Removes the gcov counters of earlier runs, so the report counts this run alone.
file(GLOB_RECURSE counters ${DIR}/*.gcda)
if(counters)
  file(REMOVE ${counters})
endif()
