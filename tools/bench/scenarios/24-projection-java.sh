# A Java application drives one projection session through libprojjni
# against the scripted phone program over TCP on 127.0.0.1: create with an
# XML file and Wi-Fi information, start, CONNECTED, a surface, a key the
# phone bound, stop and destroy. Every Java callback and phone step is
# printed.
set -e
src="$HU_BENCH_TOOLS/../../projection/platform/jni/tests"
classes="$HU_ROOT/tmp/projection-java"
mkdir -p "$classes"
jdk=/usr/lib/jvm/java-17-openjdk-amd64/bin
"$jdk/javac" -d "$classes" $(find "$src/java" -name '*.java') "$src/ApiRecorder.java" "$src/ProjJniSessionTest.java"
bench_java -Djava.library.path="$HU_BENCH_BUILD/lib" -cp "$classes" ProjJniSessionTest \
  "$HU_BENCH_BUILD/bin/sim-proj-phone"
echo "a Java application ran a projection session through libprojjni to CONNECTED, sent a key and stopped cleanly"
