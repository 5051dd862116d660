# libpd from Debian's puredata source package (KESTRIN_LIBPD_SOURCE, fetched
# by scripts/libpd-source.sh) as a static library with several instances on
# threads of their own, as plugdata's plugins build it: the test host's Pd.
# libpd/Makefile's sources and flags, less the extra objects and fast-math,
# and with this build's sanitizer flags.
set(pd ${KESTRIN_LIBPD_SOURCE}/src)
set(KESTRIN_LIBPD_SOURCES
  g_canvas.c g_graph.c g_text.c g_rtext.c g_array.c g_template.c g_io.c
  g_scalar.c g_traversal.c g_guiconnect.c g_readwrite.c g_editor.c g_clone.c
  g_all_guis.c g_bang.c g_mycanvas.c g_numbox.c g_radio.c g_slider.c
  g_toggle.c g_undo.c g_vumeter.c g_editor_extras.c
  m_pd.c m_class.c m_obj.c m_atom.c m_memory.c m_binbuf.c m_conf.c m_glob.c m_sched.c
  s_main.c s_inter.c s_inter_gui.c s_print.c s_loader.c s_path.c s_audio.c
  s_midi.c s_net.c s_utf8.c s_audio_paring.c
  d_ugen.c d_ctl.c d_arithmetic.c d_osc.c d_filter.c d_dac.c d_misc.c d_math.c d_fft.c
  d_fft_fftsg.c d_array.c d_global.c d_delay.c d_resample.c d_soundfile.c
  d_soundfile_aiff.c d_soundfile_caf.c d_soundfile_next.c d_soundfile_wave.c
  x_arithmetic.c x_connective.c x_interface.c x_midi.c x_misc.c x_time.c x_acoustics.c
  x_net.c x_text.c x_gui.c x_list.c x_array.c x_file.c x_scalar.c x_vexp.c x_vexp_if.c
  x_vexp_fun.c
  x_libpdreceive.c s_audio_dummy.c s_midi_dummy.c
  z_hooks.c z_libpd.c z_print_util.c z_queued.c z_ringbuffer.c)
list(TRANSFORM KESTRIN_LIBPD_SOURCES PREPEND ${pd}/)
add_library(kestrin_libpd STATIC ${KESTRIN_LIBPD_SOURCES})
target_include_directories(kestrin_libpd PUBLIC ${pd})
target_compile_definitions(kestrin_libpd PRIVATE PD HAVE_UNISTD_H USEAPI_DUMMY HAVE_LIBDL
  PUBLIC PDINSTANCE PDTHREADS=1)
# Pd's own code, as it is: its warnings are not this project's.
target_compile_options(kestrin_libpd PRIVATE -w)
target_link_libraries(kestrin_libpd PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
if(KESTRIN_TSAN)
  # Pd 0.53's scheduler counts every instance's ticks in one plain global
  # (sched_counter): its race, not the objects'. The rest of Pd stays watched.
  set_source_files_properties(${pd}/m_sched.c PROPERTIES COMPILE_OPTIONS -fno-sanitize=thread)
endif()
