package jvmdriver;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/** The offline tool's manifest: class numbers, names and method lists. */
final class Manifest {
    static final class ClassEntry {
        final long number;
        final String name;
        final boolean rewritten;
        final List<String> methods = new ArrayList<>();  // name + descriptor, by method number

        ClassEntry(long number, String name, boolean rewritten) {
            this.number = number;
            this.name = name;
            this.rewritten = rewritten;
        }
    }

    final Map<Long, ClassEntry> classes = new LinkedHashMap<>();

    static Manifest read(Path path) throws IOException {
        Manifest manifest = new Manifest();
        for (String line : Files.readAllLines(path)) {
            String[] f = line.split(" ");
            if (f[0].equals("class")) {
                long number = Long.parseLong(f[1]);
                manifest.classes.put(number, new ClassEntry(number, f[2], f[3].equals("rewritten")));
            } else if (f[0].equals("method")) {
                ClassEntry entry = manifest.classes.computeIfAbsent(Long.parseLong(f[1]),
                        n -> new ClassEntry(n, "?", false));
                if (Integer.parseInt(f[2]) != entry.methods.size()) throw new IOException("method numbers out of order: " + line);
                entry.methods.add(f[3] + f[4]);
            }
        }
        return manifest;
    }

    /** "CLASS METHOD" numbers of a method named by class, name and descriptor. */
    String method(String className, String name, String descriptor) {
        for (ClassEntry entry : classes.values()) {
            if (!entry.name.equals(className)) continue;
            int index = entry.methods.indexOf(name + descriptor);
            if (index < 0) break;
            return entry.number + " " + index;
        }
        throw new IllegalArgumentException("no method " + className + "." + name + descriptor + " in the manifest");
    }
}
