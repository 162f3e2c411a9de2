package vellox.corpus;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Comparator;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.function.Consumer;
import java.util.stream.Stream;
import org.objectweb.asm.ClassReader;
import org.objectweb.asm.ClassWriter;
import org.objectweb.asm.Opcodes;
import org.objectweb.asm.tree.AbstractInsnNode;
import org.objectweb.asm.tree.ClassNode;
import org.objectweb.asm.tree.LabelNode;
import org.objectweb.asm.tree.LocalVariableAnnotationNode;
import org.objectweb.asm.tree.MethodNode;
import org.objectweb.asm.tree.TryCatchBlockNode;

/**
 * The type-annotation check must notice annotations in the wrong place, not
 * only pass good ones. From a good rewrite of the typeannotations fixture it
 * makes copies with one annotation of TypeUses moved each:
 *   return   sameCast's cast annotation from the areturn to the first
 *            instruction of the return tracker in front of it (where
 *            offset_map of the areturn points);
 *   range    the start of locals' "counts" variable one instruction early,
 *            onto the array tracker's call;
 *   handler  caught's catch-parameter annotation to the next handler.
 * The good rewrite must pass and every copy must fail, in its method.
 *
 *   java vellox.corpus.AnnotationCanary --inputs DIR --outputs DIR --manifest FILE
 *        --tracker NAME --classpath DIRS --work DIR
 */
public final class AnnotationCanary {
    private static final String CLASS_FILE = "TypeUses.class";

    private AnnotationCanary() {}

    public static void main(String[] args) throws IOException {
        Map<String, String> options = new TreeMap<>();
        for (int i = 0; i + 1 < args.length; i += 2) options.put(args[i], args[i + 1]);
        options.put("--require-type-annotations", "");
        Path work = Path.of(options.remove("--work"));
        boolean ok = true;
        FixtureChecker good = FixtureChecker.check(options);
        if (!good.passed()) {
            System.out.println("FAIL: the good rewrite fails: " + good.problems());
            ok = false;
        }
        ok &= expectFailure(options, work, "return", "sameCast", method -> {
            AbstractInsnNode ret = last(method, Opcodes.ARETURN);
            AbstractInsnNode push = ret;
            for (int i = 0; i < 3; i++) push = previousReal(push);  // class push, method push, invokestatic
            push.visibleTypeAnnotations = ret.visibleTypeAnnotations;
            ret.visibleTypeAnnotations = null;
        });
        ok &= expectFailure(options, work, "range", "locals", method -> {
            LocalVariableAnnotationNode counts = method.visibleLocalVariableAnnotations.get(0);
            LabelNode earlier = new LabelNode();
            method.instructions.insertBefore(previousReal(nextReal(counts.start.get(0))), earlier);
            counts.start.set(0, earlier);
        });
        ok &= expectFailure(options, work, "handler", "caught", method -> {
            List<TryCatchBlockNode> blocks = method.tryCatchBlocks;
            blocks.get(1).visibleTypeAnnotations = blocks.get(0).visibleTypeAnnotations;
            blocks.get(0).visibleTypeAnnotations = null;
        });
        System.out.println(ok ? "ok: the good rewrite passes, each moved annotation fails" : "FAILED");
        System.exit(ok ? 0 : 1);
    }

    private static boolean expectFailure(Map<String, String> options, Path work, String name, String methodName,
                                         Consumer<MethodNode> move) throws IOException {
        Path outputs = work.resolve(name);
        copyTree(Path.of(options.get("--outputs")), outputs);
        Path file = outputs.resolve(CLASS_FILE);
        ClassNode node = new ClassNode();
        new ClassReader(Files.readAllBytes(file)).accept(node, 0);
        node.methods.stream().filter(m -> m.name.equals(methodName)).findFirst().ifPresent(move);
        ClassWriter writer = new ClassWriter(0);
        node.accept(writer);
        Files.write(file, writer.toByteArray());

        Map<String, String> moved = new TreeMap<>(options);
        moved.put("--outputs", outputs.toString());
        FixtureChecker checker = FixtureChecker.check(moved);
        boolean caught = !checker.passed()
                && checker.problems().stream().anyMatch(p -> p.startsWith("TypeUses." + methodName + "("));
        System.out.println((caught ? "caught " : "FAIL: not caught ") + name + ": " + checker.problems());
        return caught;
    }

    private static AbstractInsnNode last(MethodNode method, int opcode) {
        AbstractInsnNode found = null;
        for (AbstractInsnNode insn : method.instructions) if (insn.getOpcode() == opcode) found = insn;
        return found;
    }

    private static AbstractInsnNode previousReal(AbstractInsnNode insn) {
        AbstractInsnNode previous = insn.getPrevious();
        while (previous.getOpcode() < 0) previous = previous.getPrevious();
        return previous;
    }

    private static AbstractInsnNode nextReal(AbstractInsnNode insn) {
        AbstractInsnNode next = insn.getNext();
        while (next.getOpcode() < 0) next = next.getNext();
        return next;
    }

    private static void copyTree(Path from, Path to) throws IOException {
        if (Files.exists(to))
            try (Stream<Path> paths = Files.walk(to)) {
                for (Path path : paths.sorted(Comparator.reverseOrder()).toList()) Files.delete(path);
            }
        try (Stream<Path> paths = Files.walk(from)) {
            for (Path path : paths.toList()) {
                Path target = to.resolve(from.relativize(path).toString());
                if (Files.isDirectory(path)) Files.createDirectories(target);
                else Files.copy(path, target);
            }
        }
    }
}
